// The update-server tool, started on 127.0.0.1 over a repository made in the
// test, answering the updater's own client code.
#include <sys/prctl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <chrono>

#include "BirdBuilder.h"
#include "UpdateServerRequest.h"

namespace {

namespace fs = std::filesystem;
using USR = UpdateServerRequest;
using birdtest::BirdBuilder;

const char kKey[] = "site-secret-key";
const std::string kTool = std::string(BINARY_DIR) + "/tools/update-server/update-server";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string bird(uint32_t build, const std::string& version, const std::string& model) {
  const auto bytes = BirdBuilder()
                         .Descriptor(build, version, 0, model)
                         .Firmware(0x1000, BirdBuilder::Random(300, build))
                         .Build();
  return std::string(bytes.begin(), bytes.end());
}

std::string b64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  size_t n = 0;
  std::unique_ptr<unsigned char[]> out(USR::base64_decode(text.data(), text.size(), &n));
  return out ? std::string((char*)out.get(), n) : std::string("<invalid>");
}

class UpdateServerTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_update_server_" + std::to_string(getpid()));
    repo_ = dir_ / "repo";
    fs::create_directories(repo_ / "40F5849A");
    fs::create_directories(repo_ / "default");
    // File names are free: builds and versions come from the descriptors.
    write_file(repo_ / "40F5849A" / "a.bird", bird(1234, "1.2.3", "QV-HUB 8"));
    write_file(repo_ / "40F5849A" / "b.bird", bird(1300, "1.2.10", "QV-HUB 8"));
    write_file(repo_ / "40F5849A" / "c.bird", bird(999, "1.10.0", "QV-HUB 8"));
    write_file(repo_ / "40F5849A" / "broken.bird", "bird\x01\x01not zlib");
    write_file(repo_ / "40F5849A" / "notes.txt", "not a build");
    write_file(repo_ / "default" / "live.bird", bird(77, "2.0.0", "LIVELOADER"));
    write_file(repo_ / "fingerprints.txt",
               "# chip words                       serial    build\n"
               "00000001 00000002 00000003 00000004 40F5849A 1234\n"
               "0000000a 0000000B 0000000C 0000000D BFFECCEB\n");
    write_file(dir_ / "key", std::string(kKey) + "\n");
    start();
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tool did not stop cleanly";
    }
    fs::remove_all(dir_);
  }

  void start() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string log = (dir_ / "server.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // the peer ends with the test, even on abort
      dup2(out[1], 1);
      if (!freopen(log.c_str(), "w", stderr)) _exit(127);
      execl(kTool.c_str(), kTool.c_str(), "-p", "0", "-k", (dir_ / "key").c_str(), repo_.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    unsigned port = 0;
    if (std::fgets(line, sizeof line, f)) {
      const char* at = std::strstr(line, "http://127.0.0.1:");
      if (at) port = (unsigned)std::atoi(at + std::strlen("http://127.0.0.1:"));
    }
    std::fclose(f);
    ASSERT_NE(port, 0u) << "the tool did not report its address";
    host_port_ = "127.0.0.1:" + std::to_string(port);
    url_ = "http://" + host_port_ + "/cgi/u";
  }

  fs::path dir_, repo_;
  pid_t pid_ = -1;
  std::string host_port_, url_;
};

TEST_F(UpdateServerTool, AnswersPingOnTheProtocolPathAndOnHostPortAlone) {
  EXPECT_TRUE(USR::ping(url_));
  EXPECT_TRUE(USR::ping(host_port_));  // updater -u HOST:PORT
  EXPECT_FALSE(USR::ping("http://" + host_port_ + "/elsewhere"));
  // Every request is logged (just after its reply went out).
  std::string log;
  for (int i = 0; i < 100 && log.find("-> 404") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = read_file(dir_ / "server.log");
  }
  EXPECT_NE(log.find("GET /cgi/u [op=hi rv=2] -> 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /elsewhere [op=hi rv=2] -> 404"), std::string::npos) << log;
}

TEST_F(UpdateServerTool, ListsAndNamesBuildsFromTheirDescriptors) {
  USR::BuildList list;
  ASSERT_TRUE(USR::GetBuildList(0x40F5849A, list, url_));
  EXPECT_EQ(list, (USR::BuildList{{"1234", "1.2.3"}, {"1300", "1.2.10"}, {"999", "1.10.0"}}));

  std::string build, fw;
  ASSERT_TRUE(USR::QueryBuild(0x40F5849A, build, fw, url_));
  EXPECT_EQ(build, "999");  // the highest version, not the highest number
  EXPECT_EQ(fw, "QV-HUB_8");

  // The recovery serial number is served from the default folder.
  ASSERT_TRUE(USR::QueryBuild(0xBFFECCEB, build, fw, url_));
  EXPECT_EQ(build, "77");

  // Unknown devices are failures, not empty answers.
  EXPECT_FALSE(USR::GetBuildList(0x12345678, list, url_));
  EXPECT_FALSE(USR::QueryBuild(0x12345678, build, fw, url_));
}

TEST_F(UpdateServerTool, ServesTheStoredFileAsBase64) {
  std::string body;
  ASSERT_TRUE(USR::GetBuild(0x40F5849A, "QV-HUB_8", "1300", body, url_));
  size_t n = 0;
  std::unique_ptr<unsigned char[]> bytes(USR::base64_decode(body.data(), body.size(), &n));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string((char*)bytes.get(), n), read_file(repo_ / "40F5849A" / "b.bird"));

  EXPECT_FALSE(USR::GetBuild(0x40F5849A, "QV-HUB_8", "4242", body, url_));
  EXPECT_TRUE(body.empty());
  EXPECT_FALSE(USR::GetBuild(0x40F5849A, "QV-HUB_8", "../c", body, url_));
}

TEST_F(UpdateServerTool, MapsFingerprintsToSerialAndRecoveryBuild) {
  struct Case { uint32_t fp[4]; bool ok; uint32_t serial; uint32_t build; };
  const Case cases[] = {
      {{1, 2, 3, 4}, true, 0x40F5849A, 1234},
      {{0xA, 0xB, 0xC, 0xD}, true, 0xBFFECCEB, 77},  // no build in the map: the newest
      {{1, 2, 3, 5}, false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t serial = 0, build = 0;
    EXPECT_EQ(USR::GetRecoveryInfo(c.fp, serial, build, url_), c.ok);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(build, c.build);
  }
}

TEST_F(UpdateServerTool, IssuesDeviceTokensSignedWithTheGivenKey) {
  std::string token;
  ASSERT_TRUE(USR::GetDeviceJWT(0x40F5849A, token, url_));
  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  ASSERT_TRUE(d1 != std::string::npos && d2 > d1);
  const std::string header = b64url_decode(token.substr(0, d1));
  const std::string payload = b64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  EXPECT_NE(header.find("\"alg\":\"HS256\""), std::string::npos) << header;
  EXPECT_NE(payload.find("\"sub\":\"40F5849A\""), std::string::npos) << payload;

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const std::string signed_part = token.substr(0, d2);
  HMAC(EVP_sha256(), kKey, (int)std::strlen(kKey), (const unsigned char*)signed_part.data(), signed_part.size(), mac,
       &len);
  EXPECT_EQ(b64url_decode(token.substr(d2 + 1)), std::string((char*)mac, len));

  std::string none = "kept";
  EXPECT_FALSE(USR::GetDeviceJWT(0x12345678, none, url_));
  EXPECT_EQ(none, "kept");
}

}  // namespace
