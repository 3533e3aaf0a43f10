// labels: threads
// HTTP GET against scripted peers on 127.0.0.1 (and an HTTPS peer run by the
// openssl command with a private CA made for the test).
#include <sys/prctl.h>
#include <sys/socket.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "HTTPRequest.h"
#include "LoopbackHttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;
const HTTPLimits kShortLimits = {10, 2, HTTPRequest::MAX_BODY_BYTES, 0, 0};

std::string thrown_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The error text and how the failure was sorted; cause None when nothing was thrown.
struct Failure {
  std::string what;
  HTTPProblem problem;
};
Failure failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const HTTPError& e) {
    return {e.what(), e.problem()};
  }
  return {"(nothing thrown)", HTTPProblem()};
}
HTTPProblem problem_of(const std::function<void()>& f) { return failure_of(f).problem; }

TEST(HTTPRequest, UrlCarriesEveryPairWithTrailingAmpersandAndNoQuestionMarkWhenEmpty) {
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
  EXPECT_EQ(HTTPRequest::BuildURL("B", {{"rv", "2"}, {"op", "hi"}}), "B?op=hi&rv=2&");
  // Byte-wise key order; nothing is escaped.
  EXPECT_EQ(HTTPRequest::BuildURL("B", {{"op", "x"}, {"Z", "a%20b"}, {"bld", ""}}), "B?Z=a%20b&bld=&op=x&");
}

TEST(HTTPRequest, ReturnsStatusBodyAndRequestAsSent) {
  LoopbackHttpServer server([](int fd, const std::string&) { return LoopbackHttpServer::reply(fd, 200, "ok\n1\n"); });
  HTTPResponse r = HTTPRequest::GET(server.url(), {{"op", "hi"}, {"rv", "2"}});
  EXPECT_EQ(r.get_status(), 200);
  EXPECT_EQ(r.get_response(), "ok\n1\n");
  EXPECT_EQ(r.get_request(), server.url() + "?op=hi&rv=2&");
  ASSERT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(server.targets()[0], "/cgi/u?op=hi&rv=2&");

  HTTPRequest::GET(server.url(), {});
  EXPECT_EQ(server.targets().back(), "/cgi/u");
}

TEST(HTTPRequest, ErrorStatusIsReturnedNotThrown) {
  LoopbackHttpServer server([](int fd, const std::string&) { return LoopbackHttpServer::reply(fd, 500, "broken"); });
  HTTPResponse r = HTTPRequest::GET(server.url(), {{"op", "hi"}});
  EXPECT_EQ(r.get_status(), 500);
  EXPECT_EQ(r.get_response(), "broken");
}

TEST(HTTPRequest, ChunkedBinaryBodyArrivesWholeAndInOrder) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body.push_back(char(i * 7));  // includes NUL bytes
  LoopbackHttpServer server([&](int fd, const std::string&) {
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    LoopbackHttpServer::send_all(fd, head);
    for (size_t at = 0; at < body.size(); at += 1000) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size() - at < 1000 ? body.size() - at : 1000);
      LoopbackHttpServer::send_all(fd, size + body.substr(at, 1000) + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return LoopbackHttpServer::send_all(fd, "0\r\n\r\n");
  });
  EXPECT_EQ(HTTPRequest::GET(server.url(), {}).get_response(), body);
}

TEST(HTTPRequest, RefusedConnectionThrowsLibcurlMessage) {
  uint16_t port;
  { LoopbackHttpServer gone([](int, const std::string&) { return true; }); port = gone.port(); }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
  EXPECT_EQ(thrown_by([&] { HTTPRequest::GET(url, {{"op", "hi"}}); }), curl_easy_strerror(CURLE_COULDNT_CONNECT));
  const HTTPProblem problem = problem_of([&] { HTTPRequest::GET(url, {}); });
  EXPECT_EQ(problem.cause, HTTPFailure::Refused);
  EXPECT_EQ(problem.detail, "Connection refused");
}

// A peer that takes the connection and closes it, or answers with bytes that
// are no HTTP, gave no answer: the usual sign of a TLS server asked in plain HTTP.
TEST(HTTPRequest, PeerThatSendsNoHttpGaveNoAnswer) {
  const char* const replies[] = {"", "\x15\x03\x03\x00\x02\x02\x46"};  // nothing; a TLS alert
  for (const char* reply : replies) {
    LoopbackHttpServer server([&](int fd, const std::string&) { return LoopbackHttpServer::send_all(fd, reply); });
    EXPECT_EQ(problem_of([&] { HTTPRequest::GET(server.url(), {}, kShortLimits); }).cause, HTTPFailure::NoAnswer);
  }
  // A reply cut off by a reset after its status line was an answer, if a broken one.
  LoopbackHttpServer reset([](int fd, const std::string&) {
    LoopbackHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const linger abort_on_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    return true;
  });
  const Failure cut = failure_of([&] { HTTPRequest::GET(reset.url(), {}, kShortLimits); });
  EXPECT_EQ(cut.what, curl_easy_strerror(CURLE_RECV_ERROR));
  EXPECT_EQ(cut.problem.cause, HTTPFailure::Other);
  // A scheme other than HTTP is refused before any connection: no answer was asked for.
  EXPECT_EQ(problem_of([] { HTTPRequest::GET("ftp://127.0.0.1:9/x", {}); }).cause, HTTPFailure::Other);
}

TEST(HTTPRequest, SilentServerGivesTimeOutWithinBoundedTime) {
  struct Case { const char* name; std::string sent; };
  const Case cases[] = {
      {"accepts and never answers", ""},
      {"stops in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](int fd, const std::string&) {
      LoopbackHttpServer::send_all(fd, c.sent);
      return false;  // hold the connection open, silent
    });
    const auto start = Clock::now();
    const Failure failure = failure_of([&] { HTTPRequest::GET(server.url(), {}, kShortLimits); });
    EXPECT_EQ(failure.what, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(failure.problem.cause, HTTPFailure::TimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  }
}

// The overall deadline grows with the body received: a server that trickles
// is cut off after about the base time, one that keeps a fair rate is not,
// however long its whole reply takes.
TEST(HTTPRequest, DeadlineScalesWithTheBodyReceived) {
  const HTTPLimits limits = {10, 10, HTTPRequest::MAX_BODY_BYTES, 1, 200};
  // Sends the header, then size bytes in pieces of piece bytes every step.
  auto paced = [](size_t size, size_t piece, std::chrono::milliseconds step) {
    return [=](int fd, const std::string&) {
      if (!LoopbackHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"))
        return false;
      for (size_t sent = 0; sent < size; sent += piece) {
        std::this_thread::sleep_for(step);
        if (!LoopbackHttpServer::send_all(fd, std::string(std::min(piece, size - sent), 'x'))) return false;
      }
      return false;
    };
  };
  // 10 bytes a second (above curl's own 1 byte/s floor), for 1000 bytes.
  LoopbackHttpServer trickle(paced(1000, 1, std::chrono::milliseconds(100)));
  auto start = Clock::now();
  const Failure failure = failure_of([&] { HTTPRequest::GET(trickle.url(), {}, limits); });
  EXPECT_EQ(failure.what.rfind("Reply too slow: ", 0), 0u) << failure.what;
  EXPECT_EQ(failure.problem.cause, HTTPFailure::TooSlow);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // 1000 bytes a second for 2.5 seconds: longer than the base, well above the rate.
  LoopbackHttpServer steady(paced(2500, 100, std::chrono::milliseconds(100)));
  start = Clock::now();
  EXPECT_EQ(HTTPRequest::GET(steady.url(), {}, limits).get_response(), std::string(2500, 'x'));
  EXPECT_GT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(HTTPRequest, BodyLargerThanTheCapIsRefused) {
  const HTTPLimits small = {10, 10, 1000, 0, 0};
  const std::string big(5000, 'x');
  LoopbackHttpServer with_length([&](int fd, const std::string&) { return LoopbackHttpServer::reply(fd, 200, big); });
  LoopbackHttpServer without_length([&](int fd, const std::string&) {
    return LoopbackHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
  });
  LoopbackHttpServer at_limit([&](int fd, const std::string&) {
    return LoopbackHttpServer::reply(fd, 200, std::string(1000, 'y'));
  });
  const std::string exceeded = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
  EXPECT_EQ(thrown_by([&] { HTTPRequest::GET(with_length.url(), {}, small); }), exceeded);
  EXPECT_EQ(thrown_by([&] { HTTPRequest::GET(without_length.url(), {}, small); }), exceeded);
  EXPECT_EQ(problem_of([&] { HTTPRequest::GET(with_length.url(), {}, small); }).cause, HTTPFailure::TooLarge);
  EXPECT_EQ(HTTPRequest::GET(at_limit.url(), {}, small).get_response().size(), 1000u);
}

// An HTTPS peer (openssl s_server -WWW) whose certificate a private CA signed.
class HTTPSPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qv_https_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string make =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=QvTestCA && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=qvtest "
        "&& echo subjectAltName=IP:127.0.0.1 > ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -out srv.pem -days 2 -extfile ext && printf 'ok\\nsecure\\n' > hello.txt";
    ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // the peer ends with the test, even on abort
      dup2(out[1], 1);
      freopen("/dev/null", "w", stderr);
      if (chdir(d.c_str()) != 0) _exit(127);
      execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "srv.pem", "-key", "srv.key",
             "-WWW", (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (port_ == 0 && std::fgets(line, sizeof line, f)) {
      unsigned p;
      if (std::sscanf(line, "ACCEPT 127.0.0.1:%u", &p) == 1) port_ = p;
    }
    std::fclose(f);
    ASSERT_NE(port_, 0u);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  std::string url(const char* host) const {
    return std::string("https://") + host + ":" + std::to_string(port_) + "/hello.txt";
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
};

TEST_F(HTTPSPeer, PeerIsVerifiedAgainstTrustedCertificates) {
  // Unknown CA: refused.
  const std::string refused = curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(thrown_by([&] { HTTPRequest::GET(url("127.0.0.1"), {}); }), refused);
  HTTPProblem problem = problem_of([&] { HTTPRequest::GET(url("127.0.0.1"), {}); });
  EXPECT_EQ(problem.cause, HTTPFailure::CertificateUntrusted);
  EXPECT_EQ(problem.detail, "unable to get local issuer certificate");

  // The private CA named the usual OpenSSL way is trusted.
  setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  HTTPResponse r = HTTPRequest::GET(url("127.0.0.1"), {});
  EXPECT_EQ(r.get_status(), 200);
  EXPECT_EQ(r.get_response(), "ok\nsecure\n");

  // Host name verification stays on: the certificate names 127.0.0.1 only.
  EXPECT_EQ(thrown_by([&] { HTTPRequest::GET(url("localhost"), {}); }), refused);
  EXPECT_EQ(problem_of([&] { HTTPRequest::GET(url("localhost"), {}); }).cause, HTTPFailure::CertificateName);
}

}  // namespace
