#pragma once
// A scripted HTTP peer on 127.0.0.1 for client tests: it accepts connections
// one after another, reads each request head and hands the socket to the
// test's handler, which writes whatever reply (or silence) the test needs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackHttpServer {
 public:
  // Gets the connected socket and the request target ("/cgi/u?op=hi&...").
  // Returns false to keep the connection open, unanswered, until the server
  // is destroyed.
  using Handler = std::function<bool(int fd, const std::string& target)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/cgi/u") const;
  std::vector<std::string> targets() const;

  // Writes all bytes; false when the peer went away.
  static bool send_all(int fd, const std::string& bytes);
  // A complete HTTP/1.1 reply with Content-Length and Connection: close.
  static bool reply(int fd, int status, const std::string& body);

 private:
  void run();

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<int> held_;
  std::thread thread_;
};
