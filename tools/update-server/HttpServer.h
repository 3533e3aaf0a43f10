#pragma once
// The HTTP(S) side of the update server, on GNU libmicrohttpd: a few event
// threads serve every connection, so a slow or idle client costs a
// connection slot and a little memory, never a thread. Requests are GET (or
// HEAD) on "/cgi/u" or "/"; a request that carries a body is refused before
// the body is read. Each answered request is logged on one line.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Protocol.h"

struct MHD_Daemon;
struct MHD_Connection;

struct HttpLimits {
  unsigned max_connections = 1000;  // further clients wait in the listen queue
  unsigned header_seconds = 10;     // to send a whole request, from connecting or from the last reply
  unsigned idle_seconds = 30;       // without a byte moving either way
  unsigned threads = 0;             // 0: one per processor
};

// PEM texts of the certificate chain and the private key.
struct TlsCredentials {
  std::string certificate;
  std::string key;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const std::multimap<std::string, std::string>& query)>;

  // log: where the request lines go (standard error in the tool).
  HttpServer(Handler handler, HttpLimits limits, FILE* log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on address:port (port 0: a free one) and starts serving; tls
  // null for plain HTTP. False with the reason in `why`.
  bool Start(const std::string& address, unsigned port, const TlsCredentials* tls, std::string& why);
  unsigned Port() const { return port_; }
  // Closes every connection, whatever it is doing, and returns when the
  // threads have ended. Call from any thread but the server's own.
  void Stop();

 private:
  struct Request;
  struct Tracked {
    int fd;
    bool in_request;
    std::chrono::steady_clock::time_point deadline;
  };

  friend struct HttpServerCallbacks;
  bool answer(MHD_Connection* c, Request& request, Reply reply);
  void logRequest(const Request& request, int termination);
  void watchHeaders();

  Handler handler_;
  HttpLimits limits_;
  FILE* log_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> serving_{false};
  TlsCredentials tls_;  // kept while the daemon runs: it reads them in place

  // Connections still sending a request, cut when their header time is up.
  std::mutex tracked_mutex_;
  std::condition_variable tracked_wake_;
  std::unordered_map<MHD_Connection*, Tracked> tracked_;
  bool stopping_ = false;
  std::thread watchdog_;
};
