// labels: threads
// The update-server tool, started on 127.0.0.1 over a repository made in the
// test, answering the updater's own client code and clients that misbehave.
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <chrono>
#include <vector>

#include "BirdBuilder.h"
#include "UpdateServerRequest.h"

namespace {

namespace fs = std::filesystem;
using USR = UpdateServerRequest;
using birdtest::BirdBuilder;

// The signing key written to the key file the tool is started with, and used again below to check
// the token's HMAC.
const char kKey[] = "site-secret-key";
// BINARY_DIR is supplied by the build and gives the location of the built tool.
const std::string kTool = std::string(BINARY_DIR) + "/tools/update-server/update-server";

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A small file with a descriptor and 300 random firmware bytes at 0x1000, seeded by the build
// number so each build's file differs.
std::string bird(uint32_t build, const std::string& version, const std::string& model) {
  const auto bytes = BirdBuilder()
                         .Descriptor(build, version, 0, model)
                         .Firmware(0x1000, BirdBuilder::Random(300, build))
                         .Build();
  return std::string(bytes.begin(), bytes.end());
}

std::string b64url_decode(std::string text) {
  // Maps the URL-safe alphabet back to the standard one and restores padding, so 6 characters
  // become 8 with "==". Undecodable text returns the marker "<invalid>".
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  size_t n = 0;
  std::unique_ptr<unsigned char[]> out(USR::base64_decode(text.data(), text.size(), &n));
  return out ? std::string((char*)out.get(), n) : std::string("<invalid>");
}


// A raw client connection to the tool, for requests the updater never makes.
int connect_to(unsigned port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A nonzero receive_buffer shrinks what this client can hold before connect. A client that then
  // reads nothing soon leaves the server's writes unable to proceed.
  if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() gives -1, the connect is skipped, and -1 is returned as is.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send counts as
  // failure.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Whatever arrives within `ms` milliseconds, until the peer closes.
std::string receive(int fd, int ms) {
  std::string got;
  // The deadline is fixed once, and each poll waits only for the time left, so the total wait
  // never exceeds ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                             .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return got;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of stream or a read error ends the wait with what has arrived so far.
    if (n <= 0) return got;
    got.append(buffer, size_t(n));
  }
}

// True when the server has closed the connection (end of stream or reset).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero-timeout poll with nothing pending means the connection is still open.
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  // With data pending, a non-blocking recv returns 0 at end of stream or -1 on reset. When a real
  // byte is waiting, one byte of it is consumed.
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Clients that send a request line and then a header line now and then, and never finish.
class Tricklers {
 public:
  // Only connections whose first lines went out are kept, so fds() can hold fewer than count. The
  // thread then sends one new header line to each connection every interval_ms and never the blank
  // line that would end the request.
  Tricklers(unsigned port, int count, int interval_ms) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(port);
      if (fd >= 0 && send_all(fd, "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\n")) fds_.push_back(fd);
    }
    thread_ = std::thread([this, interval_ms] {
      for (int line = 0; !stop_; ++line) {
        for (int fd : fds_) send_all(fd, "X-Slow-" + std::to_string(line) + ": 1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      }
    });
  }
  // The thread is stopped and joined before the descriptors are closed, so it never writes to a
  // closed descriptor.
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }
  // The number of connections the server has not closed.
  size_t open() const {
    size_t n = 0;
    for (int fd : fds_) n += !closed_by_peer(fd);
    return n;
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A build many pieces long.
const std::string& big_bird() {
  // Built once on first use: 2 MiB of random firmware, many reply pieces long.
  static const std::string bytes = [] {
    const auto b = BirdBuilder()
                       .Descriptor(5000, "3.0.0", 0, "QV-HUB 8")
                       .Firmware(0x1000, BirdBuilder::Random(2 << 20, 5000))
                       .Build();
    return std::string(b.begin(), b.end());
  }();
  return bytes;
}

// Undecodable text returns the marker "<invalid>", so the comparison fails visibly.
std::string decode(const std::string& body) {
  size_t n = 0;
  std::unique_ptr<unsigned char[]> bytes(USR::base64_decode(body.data(), body.size(), &n));
  return bytes ? std::string((char*)bytes.get(), n) : std::string("<invalid>");
}

class UpdateServerTool : public ::testing::Test {
 protected:
  // One folder per serial plus "default", and a fingerprint map at the top. broken.bird and
  // notes.txt must be passed over without spoiling the rest.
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
    // The key file ends with a newline after the key.
    write_file(dir_ / "key", std::string(kKey) + "\n");
    start();
  }

  // Stops the running tool and starts it again with further options.
  void restart(const std::vector<std::string>& options) {
    stop();
    start(options);
  }

  // Signals the tool, reaps it and returns the raw wait status. It does nothing when no tool is
  // running.
  int stop(int signal_number = SIGTERM) {
    int status = 0;
    if (pid_ > 0) {
      kill(pid_, signal_number);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return status;
  }

  void TearDown() override {
    if (pid_ > 0) {
      // A test that stopped the tool itself leaves pid_ at -1, so only a tool still running is
      // expected to exit with 0 here.
      const int status = stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tool did not stop cleanly: " << log();
    }
    fs::remove_all(dir_);
  }

  // In the child, stdout goes to a pipe and stderr to the log file. "-p 0" lets the system choose
  // the port, and the repository comes after any extra options. The parent reads the first stdout
  // line to learn the address.
  void start(const std::vector<std::string>& options = {}) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string log = (dir_ / "server.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // the peer ends with the test, even on abort
      dup2(out[1], 1);
      if (!freopen(log.c_str(), "w", stderr)) _exit(127);
      std::vector<std::string> args = {kTool, "-p", "0", "-k", (dir_ / "key").string()};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(repo_.string());
      std::vector<char*> argv;
      // std::string::data() gives the non-const char* that execv needs.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kTool.c_str(), argv.data());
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
    port_ = port;
    host_port_ = "127.0.0.1:" + std::to_string(port);
    url_ = "http://" + host_port_ + "/cgi/u";
  }

  std::string log() const { return read_file(dir_ / "server.log"); }

  // The log once it holds `text` (the tool logs a request after answering it).
  std::string log_with(const std::string& text) const {
    // Polls the log up to 100 times at 50 ms, about 5 s. The last reading is returned even without
    // text, so the caller's failure message shows it.
    std::string found;
    for (int i = 0; i < 100; ++i) {
      found = log();
      if (found.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  fs::path dir_, repo_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string host_port_, url_;
};

TEST_F(UpdateServerTool, AnswersPingOnTheProtocolPathAndOnHostPortAlone) {
  EXPECT_TRUE(USR::ping(url_));
  EXPECT_TRUE(USR::ping(host_port_));  // updater -u HOST:PORT
  // Any path other than the protocol path or the bare host and port gets 404.
  EXPECT_FALSE(USR::ping("http://" + host_port_ + "/elsewhere"));
  // Every request is logged (just after its reply went out).
  std::string log;
  // The log line is written after the reply, so the wait is for the last request's 404 line.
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
  // Builds and versions come from the descriptors; broken.bird and notes.txt do not appear.
  EXPECT_EQ(list, (USR::BuildList{{"1234", "1.2.3"}, {"1300", "1.2.10"}, {"999", "1.10.0"}}));

  std::string build, fw;
  ASSERT_TRUE(USR::QueryBuild(0x40F5849A, build, fw, url_));
  EXPECT_EQ(build, "999");  // the highest version, not the highest number
  // fw holds the descriptor's model with its space replaced by '_'.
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

  // An unknown build fails and clears the body. A build value shaped like a path is refused too.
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
    // Start values of 0 show that a failed lookup leaves both outputs untouched.
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(build, c.build);
  }
}

TEST_F(UpdateServerTool, IssuesDeviceTokensSignedWithTheGivenKey) {
  std::string token;
  ASSERT_TRUE(USR::GetDeviceJWT(0x40F5849A, token, url_));
  // d1 is the first dot and d2 the last, splitting the token into header, payload and signature.
  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  ASSERT_TRUE(d1 != std::string::npos && d2 > d1);
  const std::string header = b64url_decode(token.substr(0, d1));
  const std::string payload = b64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  EXPECT_NE(header.find("\"alg\":\"HS256\""), std::string::npos) << header;
  EXPECT_NE(payload.find("\"sub\":\"40F5849A\""), std::string::npos) << payload;

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The signature must be HMAC-SHA256 over "header.payload" under the tool's key, compared as raw
  // bytes after decoding.
  const std::string signed_part = token.substr(0, d2);
  HMAC(EVP_sha256(), kKey, (int)std::strlen(kKey), (const unsigned char*)signed_part.data(), signed_part.size(), mac,
       &len);
  EXPECT_EQ(b64url_decode(token.substr(d2 + 1)), std::string((char*)mac, len));

  std::string none = "kept";
  // An unknown serial fails and leaves the token untouched.
  EXPECT_FALSE(USR::GetDeviceJWT(0x12345678, none, url_));
  EXPECT_EQ(none, "kept");
}

TEST_F(UpdateServerTool, RefusesRequestBodiesBeforeReadingThem) {
  // The protocol has no request bodies: a huge one is refused at once, unread.
  const char* heads[] = {
      "POST /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 419430400\r\n\r\n",
      "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 419430400\r\n\r\n",
      ("POST /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "19000000\r\n"),
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    const std::string piece(64 * 1024, 'x');
    size_t sent = 0;
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    // Sends until a reply arrives, 400 MiB have gone out, or 10 s pass. Sends are non-blocking, so
    // a full send buffer never keeps the loop from seeing the reply.
    while (reply.empty() && sent < (size_t(400) << 20) && seconds_since(start) < 10) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      poll(&p, 1, 100);
      // Once anything is readable, up to 200 ms more is collected as the reply.
      if (p.revents & POLLIN) reply = receive(fd, 200);
      else if (p.revents & POLLOUT) {
        const ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += size_t(n);
      }
    }
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    // Only what the sockets' buffers hold went out before the refusal.
    EXPECT_LT(sent, size_t(64) << 20);
  }
  // After three refusals the tool still answers normally.
  EXPECT_TRUE(USR::ping(url_));
}

TEST_F(UpdateServerTool, SlowClientsDoNotHoldUpOthers) {
  // 100 connections, each adding a header line every 300 ms.
  Tricklers slow(port_, 100, 300);
  ASSERT_EQ(slow.fds().size(), 100u);
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    USR::BuildList list;
    // Alternates a build list and a ping, each of which must finish within 1 s.
    EXPECT_TRUE(i % 2 ? USR::ping(url_) : USR::GetBuildList(0x40F5849A, list, url_));
    EXPECT_LT(seconds_since(start), 1.0) << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Not by dropping them: within their header time they are still connected.
  EXPECT_EQ(slow.open(), 100u);
}

TEST_F(UpdateServerTool, CutsClientsThatTakeTooLongToSendARequest) {
  // With a 1 s header time, the waits below show the cut-off as it happens.
  restart({"--header-timeout", "1"});
  // However steadily it sends, a request not complete after the header time is cut off...
  Tricklers slow(port_, 3, 200);
  // ...and so is a kept-alive connection that starts no further request.
  const int idle = connect_to(port_);
  // One complete request on a kept-alive connection, then nothing more.
  ASSERT_TRUE(send_all(idle, "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(receive(idle, 500).find("\r\n\r\nok\n"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  // Waits up to 5 s for every connection to be closed. The check under 3 s below bounds how late
  // the 1 s cut-off may be.
  while ((slow.open() > 0 || !closed_by_peer(idle)) && seconds_since(start) < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slow.open(), 0u);
  EXPECT_TRUE(closed_by_peer(idle));
  EXPECT_LT(seconds_since(start), 3.0);
  close(idle);
  EXPECT_TRUE(USR::ping(url_));
}

TEST_F(UpdateServerTool, StopsAtOnceOnASignalWhateverClientsAreDoing) {
  // Written before the loop; each start() below scans the repository with it present.
  write_file(repo_ / "40F5849A" / "big.bird", big_bird());
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    // These clients exist only for one iteration and are closed after the tool has been started
    // again.
    Tricklers slow(port_, 50, 300);
    // Downloads whose clients read nothing: the server's writes are stuck.
    std::vector<int> stuck;
    for (int i = 0; i < 4; ++i) {
      // A small receive buffer and no reads: the server's writes for this download soon stop.
      stuck.push_back(connect_to(port_, 4096));
      send_all(stuck.back(), "GET /cgi/u?bld=5000&fw=F&no_cal=false&op=bird&sn=40F5849A& HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Lets the downloads start and the trickling lines arrive before the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid_, signal_number);
    int status = -1;
    // Checks every 20 ms for up to 10 s without blocking, so a tool that never exits cannot hang
    // the test.
    while (waitpid(pid_, &status, WNOHANG) == 0 && seconds_since(signalled) < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double took = seconds_since(signalled);
    // The process is already reaped, so clearing pid_ keeps stop() and TearDown from signalling it
    // again.
    pid_ = -1;
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : stuck) close(fd);
    // A fresh tool serves the next signal and TearDown.
    start();
  }
}

TEST_F(UpdateServerTool, ServesLargeBuildsToManyClientsWithAndWithoutReadyReplies) {
  write_file(repo_ / "40F5849A" / "big.bird", big_bird());
  // First with default options, where ready replies are held, then with a cache of size 0, where
  // each reply is encoded while it is sent.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--cache-size", "0"}}) {
    SCOPED_TRACE(options.empty() ? "ready replies" : "encoded while sent");
    restart(options);
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    // Six concurrent downloads; each counts only when its body decodes to exactly the stored file.
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&] {
        std::string body;
        if (USR::GetBuild(0x40F5849A, "QV-HUB_8", "5000", body, url_) && decode(body) == big_bird()) ++good;
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, 6);
  }
  // A HEAD request tells the size without the body.
  const int fd = connect_to(port_);
  send_all(fd, "HEAD /cgi/u?bld=5000&op=bird&sn=40F5849A& HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string head = receive(fd, 2000);
  close(fd);
  // The body adds "ok\n" and a final "\n" to the encoding, so the length is encoded + 4; a 2-byte
  // file would give 4 + 4 = 8.
  const size_t encoded = (big_bird().size() + 2) / 3 * 4;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(encoded + 4) + "\r\n"), std::string::npos) << head;
  // Nothing follows the end of the header.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST_F(UpdateServerTool, LeavesFilesTooLargeToServeUnopened) {
  // 114 MiB, mostly a hole: more than any reply the updater takes.
  const fs::path huge = repo_ / "40F5849A" / "huge.bird";
  {
    std::ofstream f(huge, std::ios::binary);
    // Starts with the same bytes that open every file the builder makes; resizing then leaves the
    // rest as a hole.
    f << "bird\x01\x01";
  }
  fs::resize_file(huge, 114u << 20);
  // Watches the file for opens and reads. A non-blocking read that fails later means no such event
  // occurred.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, huge.c_str(), IN_OPEN | IN_ACCESS), 0);

  // The tool is started again so that it scans the repository with the large file in it.
  restart({});
  USR::BuildList list;
  ASSERT_TRUE(USR::GetBuildList(0x40F5849A, list, url_));
  // Only the three usable builds are listed.
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(USR::ping(url_));
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the server opened the file";
  close(watch);
  // 119537664 is 114 << 20, the file's size as the tool reports it.
  EXPECT_NE(log_with("huge.bird has 119537664 bytes").find("a reply can carry, ignored"), std::string::npos) << log();
}

TEST_F(UpdateServerTool, EscapesControlCharactersInTheRequestLog) {
  // A newline in a query value or the path must not start a line of its own.
  const int fd = connect_to(port_);
  // Decoded, the path contains CR LF, and the op value contains a newline and then text shaped
  // like a whole log line, ending with an ESC sequence.
  send_all(fd, "GET /cgi/u%0D%0A2020-01-01?op=hi%0A2020-01-01%2000:00:00%20127.0.0.1%20GET%20/cgi/u%20[op=x]"
               "%20-%3E%20200%1B[2J&rv=2& HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  receive(fd, 2000);
  close(fd);
  const std::string text = log_with("2020-01-01 00:00:00");
  // The newline is logged as \x0A and ESC as \x1B, so the forged text stays inside the real line.
  EXPECT_NE(text.find("op=hi\\x0A2020-01-01 00:00:00 127.0.0.1 GET /cgi/u [op=x] -> 200\\x1B[2J"), std::string::npos)
      << text;
  EXPECT_NE(text.find("/cgi/u\\x0D\\x0A2020-01-01 "), std::string::npos) << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // No line may begin with the forged date, and none may hold a raw ESC.
    EXPECT_NE(line.rfind("2020-01-01", 0), 0u) << line;
    EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
  }
}

TEST_F(UpdateServerTool, AnswersOnlyGetAndHeadOnItsPaths) {
  struct Case { const char* request; const char* status; };
  const Case cases[] = {
      {"GET /cgi/u?op=hi&rv=2& HTTP/1.1", "HTTP/1.1 200"},
      {"HEAD /?op=hi&rv=2& HTTP/1.1", "HTTP/1.1 200"},
      {"PUT /cgi/u?op=hi&rv=2& HTTP/1.1", "HTTP/1.1 405"},
      {"DELETE /cgi/u?op=hi&rv=2& HTTP/1.1", "HTTP/1.1 405"},
      {"GET /cgi/u/../../etc/passwd?op=hi HTTP/1.1", "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(port_);
    send_all(fd, std::string(c.request) + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = receive(fd, 2000);
    close(fd);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.request << "\n" << reply;
  }
  // One connection carries one request after another.
  const int fd = connect_to(port_);
  const std::string request = "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests go out in one send. The loop reads in 100 ms steps, up to 20 times, until a
  // second "ok\n" arrives.
  send_all(fd, request + request);
  std::string replies;
  for (int i = 0; i < 20 && replies.find("ok\n", replies.find("ok\n") + 1) == std::string::npos; ++i)
    replies += receive(fd, 100);
  close(fd);
  // Without a close request, the connection stays open after each reply.
  EXPECT_EQ(replies.find("Connection: close"), std::string::npos) << replies;
  EXPECT_NE(replies.find("ok\n", replies.find("ok\n") + 1), std::string::npos) << replies;
}

TEST_F(UpdateServerTool, SeesRepositoryChangesFromTheNextRequest) {
  USR::BuildList list;
  // A finished file renamed into place.
  write_file(dir_ / "new.tmp", bird(1500, "1.11.0", "QV-HUB 8"));
  fs::rename(dir_ / "new.tmp", repo_ / "40F5849A" / "d.bird");
  ASSERT_TRUE(USR::GetBuildList(0x40F5849A, list, url_));
  EXPECT_EQ(list.count("1500"), 1u);
  std::string build, fw;
  ASSERT_TRUE(USR::QueryBuild(0x40F5849A, build, fw, url_));
  EXPECT_EQ(build, "1500");

  // Replaced in place by a file with another build; then removed.
  write_file(repo_ / "40F5849A" / "d.bird", bird(1600, "1.12.0", "QV-HUB 8"));
  ASSERT_TRUE(USR::GetBuildList(0x40F5849A, list, url_));
  EXPECT_EQ(list.count("1500"), 0u);
  EXPECT_EQ(list.count("1600"), 1u);
  std::string body;
  ASSERT_TRUE(USR::GetBuild(0x40F5849A, "QV-HUB_8", "1600", body, url_));
  EXPECT_EQ(decode(body), read_file(repo_ / "40F5849A" / "d.bird"));
  fs::remove(repo_ / "40F5849A" / "d.bird");
  ASSERT_TRUE(USR::GetBuildList(0x40F5849A, list, url_));
  EXPECT_EQ(list.count("1600"), 0u);

  // A new device folder and a changed fingerprint map.
  fs::create_directories(repo_ / "0badcafe");
  write_file(repo_ / "0badcafe" / "x.bird", bird(42, "1.0.0", "QV-IO"));
  // A map line without a build; the recovery build then comes from the files in the serial's
  // folder.
  write_file(repo_ / "fingerprints.txt", "00000001 00000002 00000003 00000004 0BADCAFE\n");
  ASSERT_TRUE(USR::QueryBuild(0x0BADCAFE, build, fw, url_));
  EXPECT_EQ(build, "42");
  const uint32_t fp[4] = {1, 2, 3, 4};
  uint32_t serial = 0, recovery = 0;
  ASSERT_TRUE(USR::GetRecoveryInfo(fp, serial, recovery, url_));
  EXPECT_EQ(serial, 0x0BADCAFEu);
  EXPECT_EQ(recovery, 42u);

  // Files are read when they change, not for every request: the broken one
  // was reported once, when the server started.
  for (int i = 0; i < 5; ++i) USR::GetBuildList(0x40F5849A, list, url_);
  const std::string text = log();
  size_t reports = 0;
  for (size_t at = text.find("broken.bird is not a usable"); at != std::string::npos;
       at = text.find("broken.bird is not a usable", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << text;

  // The whole repository put aside and made anew: the new one is watched too.
  fs::rename(repo_, dir_ / "old-repo");
  fs::create_directories(repo_ / "40F5849A");
  write_file(repo_ / "40F5849A" / "z.bird", bird(1700, "1.13.0", "QV-HUB 8"));
  ASSERT_TRUE(USR::GetBuildList(0x40F5849A, list, url_));
  EXPECT_EQ(list, (USR::BuildList{{"1700", "1.13.0"}}));
  write_file(repo_ / "40F5849A" / "y.bird", bird(1800, "1.14.0", "QV-HUB 8"));
  fs::create_directories(repo_ / "0BADCAFE");
  write_file(repo_ / "0BADCAFE" / "w.bird", bird(43, "1.0.1", "QV-IO"));
  ASSERT_TRUE(USR::GetBuildList(0x40F5849A, list, url_));
  EXPECT_EQ(list.count("1800"), 1u);
  ASSERT_TRUE(USR::QueryBuild(0x0BADCAFE, build, fw, url_));
  EXPECT_EQ(build, "43");
}

// The tool run with only a command line, as a user would.
struct ToolRun {
  int status;
  std::string out, err;
};

// Runs program with stdout and stderr on pipes and reads stdout line by line. When
// stop_when_serving is set and " serving " appears, it sends SIGTERM. stderr is read for up to 5 s
// once stdout closes.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, bool stop_when_serving) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return ToolRun{-1, "", ""};
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun r{-1, "", ""};
  FILE* o = fdopen(out[0], "r");
  char line[1024];
  while (std::fgets(line, sizeof line, o)) {
    r.out += line;
    if (stop_when_serving && r.out.find(" serving ") != std::string::npos) kill(pid, SIGTERM);
  }
  std::fclose(o);
  r.err = receive(err[0], 5000);
  close(err[0]);
  waitpid(pid, &r.status, 0);
  // The exit code, or -1 when the tool did not exit normally.
  r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
  return r;
}

TEST_F(UpdateServerTool, TakesTheUsualOptionForms) {
  const std::string repo = repo_.string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Usage errors exit with 2 and explain themselves on stderr. An empty expected text matches any
  // output.
  const Case cases[] = {
      {{"-p0", repo}, 0, "http://127.0.0.1:", ""},
      {{"--port=0", "--header-timeout=5", repo}, 0, "http://127.0.0.1:", ""},
      {{"--version"}, 0, "update-server 2.12.3\n", ""},
      {{"--port=70000", repo}, 2, "", "port must be 0 to 65535"},
      {{"--tls-cert", "x.pem", repo}, 2, "", "HTTPS needs both --tls-cert and --tls-key"},
      {{"--no-such-option", repo}, 2, "", "unknown option --no-such-option"},
      {{"-p"}, 2, "", "option -p needs a value"},
      {{repo, repo}, 2, "", "only one repository may be given"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(kTool, c.args, true);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The help names the program as it was installed.
  const fs::path installed = dir_ / "quorvelle-update-server";
  // The help must name the program after the link it was run through.
  fs::create_symlink(kTool, installed);
  const ToolRun help = run_tool(installed.string(), {"--help"}, false);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: quorvelle-update-server [options] REPOSITORY\n", 0), 0u) << help.out;
  // Every mention of the base name must carry the 10-character prefix the link name adds.
  for (size_t at = help.out.find("update-server"); at != std::string::npos; at = help.out.find("update-server", at + 1))
    EXPECT_EQ(help.out.compare(at - 10, 10, "quorvelle-"), 0) << help.out.substr(at - 10, 40);
}

}  // namespace
