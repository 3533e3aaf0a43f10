// labels: threads
// Download of a build into the store, the server and store build lists and
// the token, against a scripted update server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "BirdBuilder.h"
#include "KeyValueStore.h"
#include "LoopbackHttpServer.h"
#include "PrintableText.h"
#include "RecordingDisplay.h"
#include "Updater.h"
#include "aHints.h"

namespace fs = std::filesystem;
using birdtest::BirdBuilder;
using birdtest::Bytes;

namespace {

// The serial shows up in requests and directory names as eight upper-case hex digits: 0x1234
// becomes "00001234", and 0xABCD becomes "0000ABCD".
constexpr uint32_t SERIAL = 0x1234;

// base64_encode hands back a new[] buffer with its length in n, so the text is copied into a
// std::string and the buffer is released with delete[].
std::string _b64(const Bytes& bytes) {
  size_t n = 0;
  char* text = base64_encode(bytes.data(), bytes.size(), &n);
  std::string out(text, n);
  delete[] text;
  return out;
}

// Builds the bytes of a BIRD file whose descriptor carries this build number, this version text
// and the test serial, with 300 bytes of firmware at 0x1000.
Bytes _bird(uint32_t build, const std::string& version) {
  return BirdBuilder()
      .Descriptor(build, version, SERIAL, "QV-HUB")
      .Firmware(0x1000, BirdBuilder::Random(300, build))
      .Build();
}

// What follows "Server request failed" for an http://HOST:PORT/... URL nobody listens on.
std::string _refused(const std::string& url) {
  const std::string host_port = url.substr(7, url.find('/', 7) - 7);
  return "Nothing accepts connections at " + host_port +
         " (connection refused): is the update server running there? If it runs elsewhere, give its address with "
         "-u HOST:PORT";
}

// A missing or unreadable file gives an empty Bytes, because the stream iterator starts at its
// end.
Bytes _read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An update server whose replies the test sets per operation.
class ScriptedServer {
 public:
  // The handler answers 404 with "unknown\n" unless a registered op matches, in which case it
  // answers 200 with that op's body. The trailing '&' in the match keeps "op=b" from matching
  // "op=builds". A request that carries any serial other than 00001234 falls back to 404 even when
  // its op is registered.
  ScriptedServer()
      : http_([this](int fd, const std::string& target) {
          std::string body;
          int status = 404;
          int delay_ms = 0;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& r : replies_) {
              // Targets end every parameter with '&' and list the parameters in name order, as the
              // expected lists below show, so "op=NAME&" finds the op wherever it stands.
              if (target.find("op=" + r.first + "&") != std::string::npos) {
                status = 200;
                body = r.second;
              }
            }
            if (target.find("op=bird&") != std::string::npos) delay_ms = bird_delay_ms_;
            // Only the one device is known.
            if (target.find("sn=") != std::string::npos && target.find("sn=00001234&") == std::string::npos)
              status = 404;
          }
          // The sleep happens after the lock is released, so Reply and DelayBird, and any other
          // request, are not held up by a slow bird reply.
          if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          LoopbackHttpServer::reply(fd, status, status == 200 ? body : "unknown\n");
          return true;
        }) {}

  // A later reply for the same op replaces the earlier one, even while the server runs; the token
  // test relies on this.
  void Reply(const std::string& op, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[op] = body;
  }
  void DelayBird(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    bird_delay_ms_ = ms;
  }
  // A device with builds 1234 (1.2.3, the latest) and 1300 (1.2.10).
  void StandardDevice(const std::string& bird_text) {
    // The "qu" body gives the latest build and the firmware name. Both are echoed back later as
    // bld=1234 and fw=FW-A in the bird request.
    Reply("hi", "ok\n");
    Reply("qu", "ok\n1234\nFW-A\n");
    // Each list line has the form "build;version".
    Reply("builds", "ok\n1234;1.2.3\n1300;1.2.10\n");
    Reply("bird", "ok\n" + bird_text + "\n");
  }
  std::string url() const { return http_.url(); }
  std::vector<std::string> targets() const { return http_.targets(); }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  int bird_delay_ms_ = 0;
  // It is declared after the members its handler uses, so it is constructed after them and
  // destroyed before them.
  LoopbackHttpServer http_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array. The
    // store itself is not made here; the Updater creates it.
    char tmpl[] = "/tmp/updater-download-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = root_ / "updater";
  }
  void TearDown() override { fs::remove_all(root_); }

  Updater MakeUpdater(const std::string& url) { return Updater(url.c_str(), store_.c_str(), display_); }
  fs::path DeviceDir() const { return store_ / "00001234"; }
  // Reads the device's ".settings" key/value file, which is where the download record is kept.
  std::map<std::string, std::string> Settings() const {
    KeyValueStore kv;
    kv.Load((DeviceDir() / ".settings").c_str());
    return kv.GetEntries();
  }
  // No stored build, no leftover temporary file, no download record.
  void ExpectNothingStored() const {
    // The device directory may be missing altogether. If it exists, ".settings" is the only entry
    // allowed, so a stored build or a temporary file both fail the check.
    if (fs::exists(DeviceDir())) {
      for (const auto& e : fs::directory_iterator(DeviceDir())) EXPECT_EQ(e.path().filename(), ".settings") << e.path();
    }
    EXPECT_EQ(Settings().count("LATEST_DOWNLOAD"), 0u);
    EXPECT_EQ(Settings().count("LAST_DOWNLOAD_DATE"), 0u);
  }

  fs::path root_, store_;
  RecordingDisplay display_;
};

// The happy path. hi, qu, builds and bird are asked in that order, the bird request carries the
// build and firmware named by qu, and the decoded file is stored under "<build>.bird" and
// recorded.
TEST_F(DownloadTest, LatestBuildIsStoredWithItsRecordAfterTheExactQueries) {
  ScriptedServer server;
  const Bytes bird = _bird(1234, "1.2.3");
  server.StandardDevice(_b64(bird));
  Updater updater = MakeUpdater(server.url());

  EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1234u);

  const std::vector<std::string> expected = {
      "/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=00001234&", "/cgi/u?op=builds&sn=00001234&",
      "/cgi/u?bld=1234&fw=FW-A&no_cal=false&op=bird&sn=00001234&"};
  EXPECT_EQ(server.targets(), expected);
  EXPECT_EQ(_read(DeviceDir() / "1234.bird"), bird);
  const auto settings = Settings();
  EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "1234.bird");
  // Only the length of the date text is checked, not its content.
  EXPECT_EQ(settings.at("LAST_DOWNLOAD_DATE").size(), 24u);
  EXPECT_TRUE(display_.errors.empty());
  const std::vector<std::string> infos = {"Retrieving build 1234", "Validating build 1234 with server",
                                          "Build 1234 is valid"};
  EXPECT_EQ(display_.infos, infos);
  // The spinner turns only until the server has told the size (a local
  // server may tell it before the first turn), and ends switched off.
  ASSERT_FALSE(display_.spinner_calls.empty());
  EXPECT_EQ(display_.spinner_calls.back(), "off Downloading");
  // Every spinner call except the last must be "on Downloading"; this holds whether it turned once
  // or many times.
  for (size_t i = 0; i + 1 < display_.spinner_calls.size(); ++i)
    EXPECT_EQ(display_.spinner_calls[i], "on Downloading") << i;
  // Only the build file and the settings are left in the device directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(DeviceDir()), fs::directory_iterator()), 2);
}

// Calls 1 to 3 run on one Updater and one server, so each step inspects only the targets added
// since the step began.
TEST_F(DownloadTest, GivenBuildAndOverrideDecideWhatIsRequested) {
  ScriptedServer server;
  const Bytes bird = _bird(1300, "1.2.10");
  server.StandardDevice(_b64(bird));
  Updater updater = MakeUpdater(server.url());

  // A listed build: the latest query is still made, for the firmware name.
  EXPECT_EQ(updater.Download_Firmware(SERIAL, "1300", false, false), 1300u);
  EXPECT_EQ(server.targets().back(), "/cgi/u?bld=1300&fw=FW-A&no_cal=false&op=bird&sn=00001234&");
  const std::vector<std::string> first = server.targets();
  EXPECT_NE(std::find(first.begin(), first.end(), "/cgi/u?op=qu&sn=00001234&"), first.end());

  // An unlisted build without override: refused before any download.
  const size_t before = server.targets().size();
  // 99 is not in the server's list "1234;1.2.3 / 1300;1.2.10", so the call returns 0 without a
  // bird request.
  EXPECT_EQ(updater.Download_Firmware(SERIAL, "99", false, false), 0u);
  EXPECT_EQ(display_.errors, std::vector<std::string>{"No valid build 99"});
  const std::vector<std::string> refused = server.targets();
  for (size_t i = before; i < refused.size(); ++i) EXPECT_EQ(refused[i].find("op=bird"), std::string::npos);

  // With override no build list is fetched and the unlisted build is asked for.
  display_.clear();
  const size_t start = server.targets().size();
  // The third argument is the override, which skips the builds query. The fourth argument comes
  // out as no_cal=true in the bird request.
  EXPECT_EQ(updater.Download_Firmware(SERIAL, "99", true, true), 99u);
  const std::vector<std::string> all = server.targets();
  const std::vector<std::string> asked(all.begin() + start, all.end());
  const std::vector<std::string> expected = {"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=00001234&",
                                             "/cgi/u?bld=99&fw=FW-A&no_cal=true&op=bird&sn=00001234&"};
  EXPECT_EQ(asked, expected);
  EXPECT_NE(std::find(display_.infos.begin(), display_.infos.end(),
                      "Override specified, skipping validation of build 99"),
            display_.infos.end());
  EXPECT_EQ(Settings().at("LATEST_DOWNLOAD"), "99.bird");
}

TEST_F(DownloadTest, BadArgumentsFailBeforeAnyRequest) {
  ScriptedServer server;
  server.StandardDevice(_b64(_bird(1234, "1.2.3")));
  Updater updater = MakeUpdater(server.url());
  // Each case must fail with exactly one error and no request. The error text is matched exactly
  // as the Updater prints it.
  const struct {
    uint32_t serial;
    const char* build;
    const char* error;
  } cases[] = {
      {SERIAL, "12a", "Build number '12a' must be an number"},
      {SERIAL, "-5", "Build number '-5' must be an number"},
      {SERIAL, "99999999999999999999999", "Build number '99999999999999999999999' must be an number"},
      {0, "", "Serial Number must be non-zero"},
  };
  for (const auto& c : cases) {
    display_.clear();
    EXPECT_EQ(updater.Download_Firmware(c.serial, c.build, false, false), 0u) << c.build;
    EXPECT_EQ(display_.errors, std::vector<std::string>{c.error});
  }
  EXPECT_TRUE(server.targets().empty());
  // Argument checks run before the device directory is made.
  EXPECT_FALSE(fs::exists(DeviceDir()));
}

TEST_F(DownloadTest, ServerFailuresAreReportedAndStoreNothing) {
  {  // Nobody listens on the port any more.
    // The ScriptedServer temporary is destroyed at the end of the inner block, so its URL now
    // names a port where nothing listens.
    std::string url;
    { url = ScriptedServer().url(); }
    Updater updater = MakeUpdater(url);
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
    EXPECT_EQ(display_.errors, (std::vector<std::string>{"Server request failed for " + url, _refused(url)}));
    EXPECT_FALSE(fs::exists(DeviceDir()));
  }
  {  // The device is unknown to the server; its directory exists already.
    display_.clear();
    ScriptedServer server;
    // Only "hi" is answered, so the "qu" request gets a 404. By that point the device directory
    // and its ".settings" file already exist.
    server.Reply("hi", "ok\n");
    Updater updater = MakeUpdater(server.url());
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
    EXPECT_EQ(display_.errors, std::vector<std::string>{"No build information for device"});
    EXPECT_TRUE(fs::exists(DeviceDir() / ".settings"));
    ExpectNothingStored();
  }
  {  // The download itself is refused.
    display_.clear();
    ScriptedServer server;
    server.StandardDevice("");
    // StandardDevice registered "bird" first; this call replaces that reply with a non-ok body.
    server.Reply("bird", "error\n");
    Updater updater = MakeUpdater(server.url());
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
    const std::vector<std::string> errors = {"Download failed", "Failed to retrieve a valid BIRD file"};
    EXPECT_EQ(display_.errors, errors);
    ExpectNothingStored();
  }
}

// Replies that arrive but cannot become a stored build: nothing is recorded
// and a build stored earlier stays as it was.
TEST_F(DownloadTest, HostileDownloadsNeverReplaceAStoredBuild) {
  const Bytes good = _bird(1234, "1.2.3");
  // Its first six bytes match the header that the local-list test below says passes the header
  // check. What follows them is not a compressed body.
  const Bytes not_zlib = {'b', 'i', 'r', 'd', 1, 1, 'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"bm90IGJpcmQ", "Downloaded build 1234 is not valid base64"},     // length not a multiple of 4
      {"bm9 IGJp", "Downloaded build 1234 is not valid base64"},       // foreign character
      {_b64({'h', 'e', 'l', 'l', 'o'}), "Downloaded build 1234 is not a valid BIRD file"},
      {_b64(not_zlib), "Downloaded build 1234 is not a valid BIRD file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(store_);
    fs::create_directories(DeviceDir());
    birdtest::BirdBuilder::WriteBytes((DeviceDir() / "1234.bird").string(), good);
    display_.clear();
    ScriptedServer server;
    server.StandardDevice(c.text);
    Updater updater = MakeUpdater(server.url());
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
    EXPECT_EQ(display_.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(_read(DeviceDir() / "1234.bird"), good);
    EXPECT_EQ(Settings().count("LATEST_DOWNLOAD"), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(DeviceDir()), fs::directory_iterator()), 2);
  }
}

// Build 0 stands for "the latest": a server that names it as its latest
// build gets an error, and nothing is stored or recorded.
TEST_F(DownloadTest, ServerNamingBuildZeroIsAnError) {
  ScriptedServer server;
  server.StandardDevice(_b64(_bird(0, "1.0.0")));
  server.Reply("qu", "ok\n0\nFW-A\n");
  server.Reply("builds", "ok\n0;1.0.0\n");
  Updater updater = MakeUpdater(server.url());
  // The same error comes whether or not the override is given, so the check on build 0 does not
  // depend on the build list.
  for (bool override : {false, true}) {
    display_.clear();
    EXPECT_EQ(updater.Download_Firmware(SERIAL, "", override, false), 0u);
    EXPECT_EQ(display_.errors, std::vector<std::string>{"Server named no valid build for device 00001234: '0'"});
    ExpectNothingStored();
  }
}

TEST_F(DownloadTest, AFileThatCannotBeWrittenIsAFailedDownload) {
  ScriptedServer server;
  server.StandardDevice(_b64(_bird(1234, "1.2.3")));
  // A directory in the way of the build file.
  fs::create_directories(DeviceDir() / "1234.bird" / "occupied");
  Updater updater = MakeUpdater(server.url());
  EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
  ASSERT_EQ(display_.errors.size(), 1u);
  // rfind with position 0 works as a prefix test: it returns 0 only when the message starts with
  // that text.
  EXPECT_EQ(display_.errors[0].rfind("Failed to write file with ", 0), 0u) << display_.errors[0];
  EXPECT_EQ(Settings().count("LATEST_DOWNLOAD"), 0u);
  // The failed write must not remove what was already in the way.
  EXPECT_TRUE(fs::is_directory(DeviceDir() / "1234.bird" / "occupied"));
  for (const auto& e : fs::directory_iterator(DeviceDir()))
    EXPECT_TRUE(e.path().filename() == ".settings" || e.path().filename() == "1234.bird") << e.path();
}

// Links planted where a download with fixed temporary names would write are
// never written through; the build lands in the store all the same.
TEST_F(DownloadTest, PlantedLinksAreNeverWrittenThrough) {
  ScriptedServer server;
  const Bytes bird = _bird(1234, "1.2.3");
  server.StandardDevice(_b64(bird));
  fs::create_directories(DeviceDir());
  const fs::path outside = root_ / "outside";
  std::ofstream(outside) << "precious";
  // Each link points to a file outside the store. The download succeeds, and "outside" must still
  // read "precious".
  for (const char* name : {".download-1234.tmp", "..download-1234.tmp.part", ".1234.bird.part"})
    fs::create_symlink(outside, DeviceDir() / name);
  Updater updater = MakeUpdater(server.url());
  EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1234u);
  EXPECT_TRUE(display_.errors.empty()) << display_.errors[0];
  EXPECT_EQ(_read(outside), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_EQ(_read(DeviceDir() / "1234.bird"), bird);
}

TEST_F(DownloadTest, SpinnerTurnsWhileTheServerIsSlow) {
  ScriptedServer server;
  server.StandardDevice(_b64(_bird(1234, "1.2.3")));
  // A one-second wait on the bird reply gives the spinner time to turn again before the size is
  // known.
  server.DelayBird(1000);
  Updater updater = MakeUpdater(server.url());
  EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 1234u);
  const auto& calls = display_.spinner_calls;
  ASSERT_GE(calls.size(), 3u);  // the first frame, at least one more while waiting, then off
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "on Downloading");
  EXPECT_EQ(calls.back(), "off Downloading");
}

TEST_F(DownloadTest, StoreThatCannotBeMadeIsReported) {
  // A regular file stands where the store directory should be, so the store cannot be made.
  std::ofstream(root_ / "file") << "x";
  ScriptedServer server;
  server.StandardDevice(_b64(_bird(1234, "1.2.3")));
  const std::string store = (root_ / "file").string();
  Updater updater(server.url().c_str(), store.c_str(), display_);
  EXPECT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 0u);
  EXPECT_TRUE(updater.Get_BuildListLocal(SERIAL).empty());
  // Each of the two calls reports its own message, naming the calling method, followed by the
  // store hint; that makes four errors in all.
  const std::vector<std::string> errors = {
      "Failed to Create UpdaterStore in: Download_Firmware - Exception: UpdaterStore: " + store +
          " exists and is a file",
      aHINT_STORE,
      "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: UpdaterStore: " + store +
          " exists and is a file",
      aHINT_STORE};
  EXPECT_EQ(display_.errors, errors);
}

TEST_F(DownloadTest, ServerBuildListAndToken) {
  ScriptedServer server;
  server.Reply("hi", "ok\n");
  server.Reply("builds", "ok\n1234;1.2.3\n1300;1.2.10\n");
  server.Reply("ent_jwt", "ok\nhh.pp.ss\n");
  Updater updater = MakeUpdater(server.url());
  const Updater::BuildList expected = {{"1234", "1.2.3"}, {"1300", "1.2.10"}};
  EXPECT_EQ(updater.Get_BuildList(SERIAL), expected);
  EXPECT_EQ(updater.Get_JWT(SERIAL), "hh.pp.ss");
  EXPECT_TRUE(display_.errors.empty());

  // A device the server does not know.
  EXPECT_TRUE(updater.Get_BuildList(0xABCD).empty());
  EXPECT_EQ(display_.errors.back(), "Failed to retrieve builds for 0000ABCD");
  // The test expects this token reply to be refused with an error and an empty result, even though
  // "ok" comes first.
  server.Reply("ent_jwt", "ok\na.bb.cc\n");
  EXPECT_EQ(updater.Get_JWT(SERIAL), "");
  EXPECT_EQ(display_.errors.back(), "Failed to retrieve jwt for 00001234");
  // _valid_build is static and takes the URL directly. It is true for 1300, which is in the list,
  // and false for 13, which is not.
  EXPECT_TRUE(Updater::_valid_build(SERIAL, 1300, server.url()));
  EXPECT_FALSE(Updater::_valid_build(SERIAL, 13, server.url()));

  // Tokens with more than two dots stay whole; a list line without a build
  // number is kept under the empty build and validates nothing.
  server.Reply("ent_jwt", "ok\nhh.pp.ss.tt.uu\n");
  EXPECT_EQ(updater.Get_JWT(SERIAL), "hh.pp.ss.tt.uu");
  server.Reply("builds", "ok\n;0.9.0\n1234;1.2.3\n");
  EXPECT_EQ(updater.Get_BuildList(SERIAL), (Updater::BuildList{{"", "0.9.0"}, {"1234", "1.2.3"}}));
  // Build 0 does not match the line whose build field is empty.
  EXPECT_FALSE(Updater::_valid_build(SERIAL, 0, server.url()));

  std::string url;
  { url = ScriptedServer().url(); }
  Updater offline = MakeUpdater(url);
  display_.clear();
  EXPECT_TRUE(offline.Get_BuildList(SERIAL).empty());
  EXPECT_EQ(offline.Get_JWT(SERIAL), "");
  // Each of the two calls adds the same pair of errors: the request failure, then the
  // connection-refused explanation.
  const std::vector<std::string> errors{"Server request failed for " + url, _refused(url),
                                        "Server request failed for " + url, _refused(url)};
  EXPECT_EQ(display_.errors, errors);
}

// Only the store is read. The URL points at port 1, and the test expects no errors, so no request
// is needed.
TEST_F(DownloadTest, LocalBuildListReadsDescriptorVersions) {
  fs::create_directories(DeviceDir());
  ASSERT_TRUE(BirdBuilder::WriteBytes((DeviceDir() / "1234.bird").string(), _bird(1234, "1.2.3")));
  ASSERT_TRUE(BirdBuilder::WriteBytes((DeviceDir() / "1300.bird").string(), _bird(1300, "1.2.10")));
  // Passes the header check but does not load.
  ASSERT_TRUE(BirdBuilder::WriteBytes((DeviceDir() / "77.bird").string(), {'b', 'i', 'r', 'd', 1, 1, 0, 0}));
  std::ofstream(DeviceDir() / "notes.txt") << "hello";
  std::ofstream(DeviceDir() / ".hidden.bird") << "x";
  Updater updater = MakeUpdater("http://127.0.0.1:1/cgi/u");
  const Updater::BuildList expected = {
      {"1234", "1.2.3"}, {"1300", "1.2.10"}, {"77", ""}, {"notes.txt", ""}};
  EXPECT_EQ(updater.Get_BuildListLocal(SERIAL), expected);
  // A device with no directory in the store gives an empty list with no error.
  EXPECT_TRUE(updater.Get_BuildListLocal(0x9999).empty());
  EXPECT_TRUE(display_.errors.empty());
}

TEST(BuildTable, NewestVersionFirstWithColumnsCut) {
  RecordingDisplay display;
  // Versions are compared part by part as numbers, so 1.10.0 sorts above 1.2.10, which sorts above
  // 1.2.3. Build numbers are not what decides the order.
  _display_builds(display, {{"1234", "1.2.3"}, {"1300", "1.2.10"}, {"1400", "1.10.0"}, {"12345678901234567", "2.0.0"}},
                  0x1234);
  // Both columns are padded to 15 characters and cut at 15, so the 17-digit build shows as its
  // first 15 digits.
  const std::vector<std::string> expected = {
      "Build List for device [00001234]:\n",
      "Build          \tVersion        ",
      "123456789012345\t2.0.0          ",
      "1400           \t1.10.0         ",
      "1300           \t1.2.10         ",
      "1234           \t1.2.3          ",
  };
  EXPECT_EQ(display.infos, expected);

  display.clear();
  _display_builds(display, {}, 0xABC);
  EXPECT_EQ(display.infos, std::vector<std::string>{"No builds found for device [00000ABC]"});
  display.clear();
  _display_jwt(display, "hh.pp.ss");
  EXPECT_EQ(display.infos, std::vector<std::string>{"hh.pp.ss"});
  // A token is printed whole, however long.
  const std::string token = std::string(3000, 'h') + ".pp.ss.tt." + std::string(2000, 'u');
  display.clear();
  _display_jwt(display, token);
  EXPECT_EQ(display.infos, std::vector<std::string>{token});
}

// Text from the server, a BIRD file or a file name reaches the terminal with
// its control characters escaped; a line without a build number is shown.
TEST(BuildTable, ControlCharactersAreEscaped) {
  RecordingDisplay display;
  // The empty build shows as "(none)" and comes first because 2.0.0 is the newest version. Padding
  // is counted on the escaped text: "13\x1B[2J" is 9 characters, so 6 spaces bring it to 15.
  _display_builds(display, {{"13\x1b[2J", "1.0.0\x07"}, {"", "2.0.0"}}, 0x1234);
  const std::vector<std::string> expected = {
      "Build List for device [00001234]:\n",
      "Build          \tVersion        ",
      "(none)         \t2.0.0          ",
      "13\\x1B[2J      \t1.0.0\\x07      ",
  };
  EXPECT_EQ(display.infos, expected);
  display.clear();
  _display_jwt(display, "aa.b\rb.cc");
  // A carriage return is escaped as two upper-case hex digits, the same as ESC and BEL in the
  // table.
  EXPECT_EQ(display.infos, std::vector<std::string>{"aa.b\\x0Db.cc"});

  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain 1.2.3", "plain 1.2.3"},
      {"tab\there\x7f", "tab\\x09here\\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 passes
      {"c1 \xC2\x9B""2J", "c1 \\xC2\\x9B2J"},                      // CSI as a C1 control
      {"bad \xFF\xC3", "bad \\xFF\\xC3"},                          // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.text), c.shown) << c.text;
}

// The fast transfer path stays off until the command line switches it on.
TEST(UpdaterObject, UEIBytesLoadStartsOff) {
  RecordingDisplay display;
  // A null URL leaves server_url empty. No request is made here, so the store path is never
  // touched.
  Updater updater(nullptr, "/store", display);
  EXPECT_FALSE(updater.uei_bytes_load);
  updater.Set_UEIBytes_Load(true);
  EXPECT_TRUE(updater.uei_bytes_load);
  EXPECT_EQ(updater.server_url, "");
}

}  // namespace
