/*
 * Serves one loopback connection at a time on a background thread: accept, read the request head,
 * record its target, then pass the socket to the test's handler. A true result closes the socket
 * at once; false parks it in held_ until the destructor, leaving the client waiting. targets_ is
 * read from the test thread, so it is guarded by mutex_.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

// Port 0 lets the kernel pick a free port, read back by getsockname; any failing step throws
// before the thread starts.
LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, (sockaddr*)&addr, sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, (sockaddr*)&addr, &len) != 0)
    throw std::runtime_error("LoopbackHttpServer: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The thread is joined first, so no handler still holds a parked socket when it is closed.
LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

bool LoopbackHttpServer::send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool LoopbackHttpServer::reply(int fd, int status, const std::string& body) {
  // The reason phrase is a fixed "X"; only status and body vary.
  return send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
}

void LoopbackHttpServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Read the request head (bounded in size and time).
    std::string head;
    char buf[1024];
    // Reading stops at the blank line ending the head, at 64 KiB, after 10 s without data, or when
    // the peer closes; the handler runs in every case.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, (size_t)n);
    }
    // The target lies between the first two spaces, e.g. "GET /cgi/u?op=hi HTTP/1.1" gives
    // "/cgi/u?op=hi"; without two spaces it is empty.
    const size_t sp1 = head.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    const std::string target = sp2 == std::string::npos ? std::string() : head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(target);
    }
    if (handler_(fd, target)) {
      ::close(fd);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(fd);
    }
  }
}
