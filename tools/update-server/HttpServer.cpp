/*
 * Runs an HTTP server on libmicrohttpd whose requests are answered by a handler that takes the
 * query arguments. Each request gets a Request record on the library's first callback and is
 * answered on the second; it is logged and freed when the library reports it complete. A watchdog
 * thread shares tracked_ with the connection callbacks under tracked_mutex_ and shuts down
 * connections that sit idle between requests past the header time. Stop does nothing until Start
 * has succeeded, and the destructor calls Stop.
 */
#include "HttpServer.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "Diagnostics.h"
#include "ServerDefaults.h"

namespace {

constexpr size_t READ_BLOCK_BYTES = 64 * 1024;    // a build reply's piece, as handed to the socket
constexpr size_t CONNECTION_MEMORY = 16 * 1024;   // request header and reply header of one connection
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(100);

// The client's numeric address, or "-" when the library or getnameinfo cannot give one; the
// address length passed follows its family.
std::string _remote_address(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "-";
  char host[NI_MAXHOST];
  const socklen_t length =
      info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(info->client_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "-";
  return host;
}

// Adapts BuildReply::Read to the library's content reader: -1 ends the response with an error, 0
// marks its end and any other count passes through.
ssize_t _read_build(void* reply, uint64_t position, char* out, size_t max) {
  const ssize_t n = static_cast<BuildReply*>(reply)->Read(position, out, max);
  if (n < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return n;
}

// The library calls this when it drops the response, and this deletes the reply it was given.
void _free_build(void* reply) { delete static_cast<BuildReply*>(reply); }

// Binds and listens itself, so that port 0 can be told afterwards.
int _listen(const std::string& address, unsigned port, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    why = "bad listen address " + address + ": " + gai_strerror(rc);
    return -1;
  }
  // Only the first resolved address is used; the socket is non-blocking for use as the library's
  // listening socket.
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind a port whose old connections are still closing.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
    why = "cannot listen on " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  return fd;
}

unsigned _bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  // 0 when the socket's name cannot be read.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The library's own messages tell why it could not start; once serving, they
// only tell of clients that went away or were cut off, which is no news.
void _library_message(void* serving, const char* format, va_list args) {
  // serving_ arrives as the logger's closure and turns true only once the daemon has started.
  if (static_cast<std::atomic<bool>*>(serving)->load()) return;
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  Warn("http: " + line);
}

}  // namespace

struct HttpServer::Request {
  std::string method, path, remote;
  std::multimap<std::string, std::string> query;
  int status = 0;
  uint64_t bytes = 0;
  bool answered = false;
};

// The library's callbacks, with the server as their closure.
struct HttpServerCallbacks {
  static MHD_Result onRequest(void* self, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char*, size_t* upload_size, void** context) {
    auto* server = static_cast<HttpServer*>(self);
    auto* request = static_cast<HttpServer::Request*>(*context);
    if (request) {  // the request is complete: answer it, unless that was done
      *upload_size = 0;  // whatever body came along is dropped
      // A body refused on the first call was answered there already, so the second call must not
      // queue another response.
      if (request->answered) return MHD_YES;
      Reply reply;
      // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
      if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        reply = {MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is answered here\n"};
      else if (std::strcmp(url, "/") != 0 && std::strcmp(url, UPDATE_SERVER_PATH) != 0)
        reply = {MHD_HTTP_NOT_FOUND, "not found\n"};
      else
        reply = server->handler_(request->query);
      // Returning MHD_NO makes the library close the connection when no response could be queued.
      return server->answer(c, *request, std::move(reply)) ? MHD_YES : MHD_NO;
    }

    // The header has arrived.
    request = new HttpServer::Request;
    *context = request;
    request->method = method;
    request->path = url;
    request->remote = _remote_address(c);
    // Every query argument is copied, with repeated keys kept side by side; an argument without a
    // value gets an empty string.
    MHD_get_connection_values_n(
        c, MHD_GET_ARGUMENT_KIND,
        [](void* query, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) {
          if (key_size > 0)
            static_cast<std::multimap<std::string, std::string>*>(query)->emplace(
                std::string(key, key_size), value ? std::string(value, value_size) : std::string());
          return MHD_YES;
        },
        &request->query);
    {
      std::lock_guard<std::mutex> lock(server->tracked_mutex_);
      auto it = server->tracked_.find(c);
      // Marks the connection busy, so the watchdog leaves it alone while its request runs.
      if (it != server->tracked_.end()) it->second.in_request = true;
    }
    // A body is refused before any of it is read. (Answers to requests
    // without one wait for the library's second call, or it would end the
    // connection after each of them.)
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const char* chunked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    // A Content-Length other than "0", or any Transfer-Encoding at all, counts as a body.
    if ((length && std::strcmp(length, "0") != 0) || chunked)
      return server->answer(c, *request, {MHD_HTTP_CONTENT_TOO_LARGE, "requests carry no body here\n"}) ? MHD_YES
                                                                                                         : MHD_NO;
    return MHD_YES;
  }

  static void onCompleted(void* self, MHD_Connection* c, void** context, MHD_RequestTerminationCode why) {
    auto* server = static_cast<HttpServer*>(self);
    auto* request = static_cast<HttpServer::Request*>(*context);
    *context = nullptr;
    if (request) {
      // Every request that reached the header callback is logged here, whether it completed or was
      // cut off.
      server->logRequest(*request, why);
      delete request;
    }
    // On a kept-alive connection the next request is due within the header time.
    std::lock_guard<std::mutex> lock(server->tracked_mutex_);
    auto it = server->tracked_.find(c);
    if (it != server->tracked_.end()) {
      it->second.in_request = false;
      it->second.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(server->limits_.header_seconds);
    }
  }

  static void onConnection(void* self, MHD_Connection* c, void**, MHD_ConnectionNotificationCode what) {
    auto* server = static_cast<HttpServer*>(self);
    std::lock_guard<std::mutex> lock(server->tracked_mutex_);
    // A closed connection leaves the map; any other notification registers the connection with a
    // fresh header deadline.
    if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
      server->tracked_.erase(c);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    // Without its socket the connection cannot be watched, so it stays untracked.
    if (!info) return;
    server->tracked_[c] = {info->connect_fd, false,
                           std::chrono::steady_clock::now() + std::chrono::seconds(server->limits_.header_seconds)};
  }
};

HttpServer::HttpServer(Handler handler, HttpLimits limits, FILE* log)
    : handler_(std::move(handler)), limits_(limits), log_(log) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::answer(MHD_Connection* c, Request& request, Reply reply) {
  MHD_Response* response = nullptr;
  request.answered = true;
  request.status = reply.status;
  // The size is read before TakeBodyFile, because Size() depends on whether the reply still holds
  // the cached body.
  request.bytes = reply.build ? reply.build->Size() : reply.body.size();
  const int body_file = reply.build ? reply.build->TakeBodyFile() : -1;
  if (body_file >= 0) {
    response = MHD_create_response_from_fd64(request.bytes, body_file);  // closes it
    if (!response) close(body_file);
  } else if (reply.build) {
    // The library now owns the reply: it calls _read_build for pieces of READ_BLOCK_BYTES and
    // _free_build at the end. The reply is deleted here only when no response was made.
    BuildReply* build = reply.build.release();
    response = MHD_create_response_from_callback(request.bytes, READ_BLOCK_BYTES, _read_build, build, _free_build);
    if (!response) delete build;
  } else {
    // The body is copied, so reply may go out of scope once this returns.
    response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (!response) return false;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  // The body of a refused request is not read: the connection cannot carry another.
  if (reply.status == MHD_HTTP_CONTENT_TOO_LARGE) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(c, unsigned(reply.status), response);
  // Queuing keeps the response alive; destroying it here drops only this function's reference.
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

void HttpServer::logRequest(const Request& request, int termination) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // localtime_r fills a local tm, not a buffer shared by the threads that log.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string query;
  // Arguments are joined as key=value, separated by spaces, in key order.
  for (const auto& kv : request.query) query += (query.empty() ? "" : " ") + kv.first + "=" + kv.second;
  std::string line = std::string(stamp) + " " + request.remote + " " + EscapeControls(request.method) + " " +
                     EscapeControls(request.path) + " [" + EscapeControls(query) + "] -> " +
                     std::to_string(request.status) + " (" + std::to_string(request.bytes) + " bytes)";
  if (termination != MHD_REQUEST_TERMINATED_COMPLETED_OK) line += " cut short";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), log_);  // one write: lines of several threads do not mix
}

bool HttpServer::Start(const std::string& address, unsigned port, const TlsCredentials* tls, std::string& why) {
  listen_fd_ = _listen(address, port, why);
  if (listen_fd_ < 0) return false;
  port_ = _bound_port(listen_fd_);

  // A setting of 0 asks for one thread per hardware thread, or 1 when that count is unknown.
  unsigned threads = limits_.threads ? limits_.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads > limits_.max_connections) threads = limits_.max_connections;  // each takes a share of them
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (tls) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      why = "this build of libmicrohttpd cannot serve HTTPS";
      close(listen_fd_);
      return false;
    }
    tls_ = *tls;
    flags |= MHD_USE_TLS;
  }
  // Without TLS the certificate entry is an end marker, so the array stops there and neither
  // certificate nor key is passed. The pointers lead into tls_, the server's own copy.
  MHD_OptionItem options[] = {
      {MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, limits_.max_connections, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_seconds, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, threads > 1 ? threads : 0, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&HttpServerCallbacks::onCompleted), this},
      {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&HttpServerCallbacks::onConnection), this},
      {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char*>(tls_.certificate.c_str())},
      {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char*>(tls_.key.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr,
                             reinterpret_cast<MHD_AccessHandlerCallback>(&HttpServerCallbacks::onRequest), this,
                             MHD_OPTION_EXTERNAL_LOGGER, &_library_message, &serving_, MHD_OPTION_ARRAY, options,
                             MHD_OPTION_END);
  if (!daemon_) {
    why = tls ? "cannot start serving (is the certificate and key pair valid?)" : "cannot start serving";
    close(listen_fd_);
    return false;
  }
  listen_fd_ = -1;  // the daemon owns it now
  // From here on the library's messages are no longer shown.
  serving_ = true;
  stopping_ = false;
  watchdog_ = std::thread([this] { watchHeaders(); });
  return true;
}

void HttpServer::watchHeaders() {
  std::unique_lock<std::mutex> lock(tracked_mutex_);
  while (!stopping_) {
    // Sleeps for up to WATCH_INTERVAL, or until Stop wakes it; the lock is released while waiting,
    // so the callbacks can update the map.
    tracked_wake_.wait_for(lock, WATCH_INTERVAL);
    const auto now = std::chrono::steady_clock::now();
    for (auto& kv : tracked_) {
      Tracked& t = kv.second;
      if (t.in_request || now < t.deadline) continue;
      // The library sees the end of the stream and closes the connection itself.
      shutdown(t.fd, SHUT_RDWR);
      // A deadline at the maximum keeps the connection from being shut down again before the
      // library removes it.
      t.deadline = std::chrono::steady_clock::time_point::max();
    }
  }
}

void HttpServer::Stop() {
  if (!daemon_) return;
  {
    std::lock_guard<std::mutex> lock(tracked_mutex_);
    // stopping_ is set under the lock, so the watchdog sees it at its next check.
    stopping_ = true;
  }
  tracked_wake_.notify_all();
  // Joining first means no shutdown call reaches a connection's socket after the daemon has closed
  // it.
  watchdog_.join();
  MHD_stop_daemon(daemon_);
  // Clearing daemon_ makes a second Stop, such as the destructor's, do nothing.
  daemon_ = nullptr;
}
