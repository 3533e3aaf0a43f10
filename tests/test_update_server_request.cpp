// labels: threads
// Update server requests against a scripted peer on 127.0.0.1, the version
// ordering and base64.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "LoopbackHttpServer.h"
#include "UpdateServerRequest.h"

namespace {

using USR = UpdateServerRequest;

// Answers every request with the status and body the test sets last.
class ScriptedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server's own thread, so mutex_ guards status_ and body_ against
    // answer() on the test thread.
    server_ = std::make_unique<LoopbackHttpServer>([this](int fd, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      return LoopbackHttpServer::reply(fd, status_, body_);
    });
    url_ = server_->url();
  }
  void answer(const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
    status_ = status;
  }
  // The target of the latest request the server recorded.
  std::string last_target() { return server_->targets().back(); }

  std::mutex mutex_;
  // The default of status 200 with "ok\n" lets tests that never call answer() succeed.
  std::string body_ = "ok\n";
  int status_ = 200;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::string url_;
};

TEST_F(ScriptedServer, EveryOperationSendsItsExactQueryString) {
  std::string a, b;
  uint32_t sn = 0, bld = 0;
  USR::BuildList list;
  const uint32_t fp[4] = {1, 2, 3, 0xDEADBEEF};
  struct Case { std::function<void()> call; const char* query; };
  // The expected queries list parameters in alphabetical order, each followed by '&'. Serials are
  // eight upper-case hex digits, so 0xAB becomes 000000AB, and fingerprint words are joined by an
  // encoded space.
  const Case cases[] = {
      {[&] { USR::ping(url_); }, "?op=hi&rv=2&"},
      {[&] { USR::QueryBuild(0x40F5849A, a, b, url_); }, "?op=qu&sn=40F5849A&"},
      {[&] { USR::GetBuild(0xAB, "FW-A", "1234", a, url_); }, "?bld=1234&fw=FW-A&no_cal=false&op=bird&sn=000000AB&"},
      {[&] { USR::GetBuild(0xAB, "FW-A", "1234", a, url_, true); },
       "?bld=1234&fw=FW-A&no_cal=true&op=bird&sn=000000AB&"},
      {[&] { USR::GetBuildList(0xBFFECCEB, list, url_); }, "?op=builds&sn=BFFECCEB&"},
      {[&] { USR::GetRecoveryInfo(fp, sn, bld, url_); },
       "?brief=true&fp=00000001%2000000002%2000000003%20DEADBEEF&op=fix&"},
      {[&] { USR::GetDeviceJWT(0x1, a, url_); }, "?json=false&op=ent_jwt&sn=00000001&"},
  };
  for (const Case& c : cases) {
    // The reply does not matter here; only the query sent is checked.
    c.call();
    EXPECT_EQ(last_target(), std::string("/cgi/u") + c.query);
  }
}

TEST_F(ScriptedServer, SuccessNeedsStatus200AndLowerCaseOk) {
  struct Case { const char* body; int status; bool ok; };
  // As the cases show, a body counts as success when its first non-empty line starts with
  // lower-case "ok" and the status is 200. Leading blank lines are skipped, but a leading space or
  // "OK" fails.
  const Case cases[] = {
      {"okay\n", 200, true},     {"ok", 200, true},       {"\n\nok\n", 200, true}, {"OK\n", 200, false},
      {"", 200, false},          {" ok\n", 200, false},   {"ok\n", 404, false},    {"ok\n", 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.body, c.status);
    EXPECT_EQ(USR::ping(url_), c.ok);
  }
}

TEST_F(ScriptedServer, QueryBuildAssignsOnlyTheLinesThatExist) {
  // The second line goes into build and the third into fw. Lines that are missing leave those
  // values as they were.
  std::string build = "old", fw = "old";
  answer("ok\n1234\nFW-A\n");
  ASSERT_TRUE(USR::QueryBuild(1, build, fw, url_));
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(fw, "FW-A");

  build = fw = "kept";
  answer("ok\n");
  ASSERT_TRUE(USR::QueryBuild(1, build, fw, url_));
  EXPECT_EQ(build, "kept");
  EXPECT_EQ(fw, "kept");

  answer("ok\r\n99\r\nFW-B\r\n");  // CRLF replies
  ASSERT_TRUE(USR::QueryBuild(1, build, fw, url_));
  EXPECT_EQ(build, "99");
  EXPECT_EQ(fw, "FW-B");

  // A failed query leaves the earlier values untouched.
  answer("OK\n5\nX\n");
  EXPECT_FALSE(USR::QueryBuild(1, build, fw, url_));
  EXPECT_EQ(build, "99");
}

TEST_F(ScriptedServer, GetBuildClearsBodyAndTakesSecondLine) {
  std::string body = "stale";
  // The second line is returned as it stands, not decoded.
  answer("ok\nYmlyZA==\n");
  ASSERT_TRUE(USR::GetBuild(1, "F", "2", body, url_));
  EXPECT_EQ(body, "YmlyZA==");

  body = "stale";
  // The body is cleared even when the second line is missing or the request fails.
  answer("ok\n");
  EXPECT_TRUE(USR::GetBuild(1, "F", "2", body, url_));
  EXPECT_EQ(body, "");

  body = "stale";
  answer("nope\nYmlyZA==\n");
  EXPECT_FALSE(USR::GetBuild(1, "F", "2", body, url_));
  EXPECT_EQ(body, "");
}

TEST_F(ScriptedServer, BuildListKeepsFirstEntryPerBuildAndSkipsShortLines) {
  USR::BuildList list = {{"stale", "x"}};
  // Entries are "build;version". A repeated build keeps its first version (1300 stays 1.2.10). "x"
  // and "77" are dropped as shorter than three characters, while "777" is kept with an empty
  // version.
  answer("ok\n1300;1.2.10\n1234;1.2.3\nx\n1300;9.9.9\n77\n777\n");
  ASSERT_TRUE(USR::GetBuildList(1, list, url_));
  EXPECT_EQ(list, (USR::BuildList{{"1234", "1.2.3"}, {"1300", "1.2.10"}, {"777", ""}}));

  answer("ok\n", 404);
  EXPECT_FALSE(USR::GetBuildList(1, list, url_));
  // A failed request also empties the list.
  EXPECT_TRUE(list.empty());
}

TEST_F(ScriptedServer, RecoveryInfoReadsHexSerialAndBuildInAnyBase) {
  struct Case { const char* body; uint32_t serial; uint32_t build; };
  // The serial is read as hex in any letter case. The build is read with its base taken from the
  // prefix: "0x10" is 16, "010" is 8 and "1234" is 1234.
  const Case cases[] = {
      {"ok\n40F5849A\n1234\n", 0x40F5849A, 1234},
      {"ok\nbffeccEB\n0x10\n", 0xBFFECCEB, 16},
      {"ok\n1\n010\n", 1, 8},
      {"ok\n2\n", 2, 7},   // no build line: build untouched
      {"ok\n", 9, 7},      // nothing: both untouched
  };
  const uint32_t fp[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Start values of 9 and 7 show which outputs a short reply leaves untouched.
    uint32_t serial = 9, build = 7;
    answer(c.body);
    ASSERT_TRUE(USR::GetRecoveryInfo(fp, serial, build, url_));
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(build, c.build);
  }
}

TEST_F(ScriptedServer, DeviceTokenNeedsThreePartsOfTwoCharactersOrMore) {
  struct Case { const char* body; bool ok; const char* token; };
  // Accepted only with three dot-separated parts of at least two characters each; a trailing CR is
  // stripped. A refused token leaves the output as it was.
  const Case cases[] = {
      {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
      {"ok\neyJh.eyJz.c2ln\r\n", true, "eyJh.eyJz.c2ln"},
      {"ok\na.bb.cc\n", false, "kept"},
      {"ok\naa.bb.c\n", false, "kept"},
      {"ok\naa.bb\n", false, "kept"},
      {"ok\nab\n", false, "kept"},
      {"ok\n", false, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string token = "kept";
    answer(c.body);
    EXPECT_EQ(USR::GetDeviceJWT(1, token, url_), c.ok);
    EXPECT_EQ(token, c.token);
  }
}

TEST(UpdateServerRequest, UnreachableServerGivesFalseWithoutThrowing) {
  uint16_t port;
  { LoopbackHttpServer gone([](int, const std::string&) { return true; }); port = gone.port(); }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
  std::string build = "kept", fw;
  USR::BuildList list = {{"a", "b"}};
  EXPECT_FALSE(USR::ping(url));
  EXPECT_FALSE(USR::QueryBuild(1, build, fw, url));
  EXPECT_EQ(build, "kept");
  EXPECT_FALSE(USR::GetBuildList(1, list, url));
  // An unreachable server also empties the list.
  EXPECT_TRUE(list.empty());
}

TEST(UpdateServerRequest, VersionsSortNewestFirstWithMalformedLast) {
  // Parts compare as numbers, not as text, so 1.10.0 is newer than 1.2.10, which is newer than
  // 1.2.3.
  const USR::BuildList builds = {{"10", "1.2.3"}, {"11", "1.10.0"}, {"12", "1.2.10"}};
  const std::vector<USR::BuildVersion> expected = {{"11", "1.10.0"}, {"12", "1.2.10"}, {"10", "1.2.3"}};
  EXPECT_EQ(USR::SortBuildsByVersion(builds), expected);

  // Parts are read like atoi and cut to 8 bits: 1.257.0 is 1.1.0.
  USR::BuildList mixed = {{"1", "x.1.2"}, {"2", "1.257.0"}, {"3", "1.2"}, {"4", " 1.+2.0beta"}, {"5", ""}};
  // Forty more entries, alternating "9.9.9" and "bad"; their keys sort after every key made of
  // digits.
  for (int i = 0; i < 40; ++i) mixed.emplace("m" + std::to_string(i), i % 2 ? "bad" : "9.9.9");
  const auto sorted = USR::SortBuildsByVersion(mixed);
  ASSERT_EQ(sorted.size(), mixed.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sorted[i].second, "9.9.9");
  // By the atoi rule, " 1.+2.0beta" reads as 1.2.0 and comes before 1.257.0, which reads as 1.1.0.
  // "x.1.2", "1.2" and "" count as malformed and come after every well-formed version.
  EXPECT_EQ(sorted[20].first, "4");
  EXPECT_EQ(sorted[21].first, "2");
  EXPECT_EQ(sorted[22].first, "1");  // malformed ones follow in build order
  EXPECT_EQ(sorted[23].first, "3");
  EXPECT_EQ(sorted[24].first, "5");

  // The comparison is true only when the first version is strictly newer. Equal versions, a
  // non-numeric part, or a part beyond int range all make it false, even against a lower version.
  EXPECT_TRUE(USR::_sortVersion({"a", "2.0.0"}, {"b", "1.255.255"}));
  EXPECT_FALSE(USR::_sortVersion({"a", "1.0.0"}, {"b", "1.0.0"}));
  EXPECT_FALSE(USR::_sortVersion({"a", "2.0.0"}, {"b", "1.x.0"}));
  EXPECT_FALSE(USR::_sortVersion({"a", "9.0.0"}, {"b", "1.99999999999.0"}));  // out of int range
}

TEST(UpdateServerRequest, VersionSplitsOnlyIntoExactlyThreeParts) {
  // Exactly three parts are required, and an empty middle part is kept as "".
  EXPECT_EQ(USR::SplitQuorvelleVersion("1.2.3"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(USR::SplitQuorvelleVersion("1..3"), (std::vector<std::string>{"1", "", "3"}));
  for (const char* bad : {"1.2", "1.2.3.4", "", "123"}) EXPECT_TRUE(USR::SplitQuorvelleVersion(bad).empty()) << bad;
}

std::unique_ptr<unsigned char[]> decode(const std::string& text, size_t* n) {
  return std::unique_ptr<unsigned char[]>(USR::base64_decode(text.data(), text.size(), n));
}

TEST(Base64, DecodesStandardTextAndRejectsEverythingElse) {
  struct Case { const char* text; const char* bytes; };  // bytes nullptr: invalid
  const Case cases[] = {
      {"", ""},          {"Zg==", "f"},       {"Zm8=", "fo"},       {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
      {"Zm9", nullptr},  {"Zm9vY", nullptr},  {"Z===", nullptr},    {"====", nullptr},
      {"Zg=v", nullptr}, {"Zm=v", nullptr},   {"Zg==Zm9v", nullptr}, {"Zm9v\n", nullptr},
      {"Zm 9", nullptr}, {"Zm-_", nullptr},   {"Zm9\x80", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // n starts at a value the decoder would never produce, so a length left unset would show.
    size_t n = 12345;
    auto out = decode(c.text, &n);
    if (!c.bytes) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string((char*)out.get(), n), c.bytes);
    EXPECT_EQ(out[n], 0);  // one extra zero byte after the data
  }
}

TEST(Base64, EncodeRoundTripsEveryByteAndPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  // Lengths 0 to 5 cover every padding case, and 256 covers every byte value.
  for (size_t len : {0, 1, 2, 3, 4, 5, 256}) {
    size_t n = 0, m = 0;
    std::unique_ptr<char[]> text(USR::base64_encode((const unsigned char*)all.data(), len, &n));
    ASSERT_NE(text, nullptr);
    // Four characters per started 3-byte group: length 4 gives (4 + 2) / 3 × 4 = 8, and length 0
    // gives 0.
    EXPECT_EQ(n, (len + 2) / 3 * 4);
    EXPECT_EQ(text[n], 0);
    auto back = decode(std::string(text.get(), n), &m);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string((char*)back.get(), m), all.substr(0, len));
  }
  size_t n = 0;
  std::unique_ptr<char[]> text(USR::base64_encode((const unsigned char*)"foobar", 6, &n));
  EXPECT_STREQ(text.get(), "Zm9vYmFy");
}

}  // namespace
