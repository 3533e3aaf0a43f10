#pragma once
// One blocking HTTP or HTTPS GET, the only network path of the update server
// client. Transport failures are thrown as std::runtime_error; the HTTP
// status is returned, not judged.
#include <cstddef>
#include <map>
#include <string>

class HTTPResponse {
 public:
  explicit HTTPResponse(std::string request = std::string()) : request(std::move(request)) {}

  const std::string& get_request() const { return request; }
  const std::string& get_response() const { return response; }
  long get_status() const { return status; }

  void set_status(long code) { status = code; }
  void process(const char* bytes, size_t count) { response.append(bytes, count); }

 private:
  std::string request;  // the full URL, query string included
  long status = 0;      // 0 until a transfer completed
  std::string response;
};

// Bounds of one transfer, so that a silent, trickling or hostile server can
// neither stall the caller forever nor exhaust its memory.
struct HTTPLimits {
  long connect_timeout_seconds;
  long stall_timeout_seconds;  // abort when no byte arrives for this long
  size_t max_body_bytes;
  // Overall deadline, counted from the start of the request: deadline_seconds
  // plus one second for every deadline_bytes_per_second body bytes received.
  // A reply that keeps at least that average rate is never cut; one byte a
  // second ends after about deadline_seconds. 0 switches the deadline off.
  long deadline_seconds;
  size_t deadline_bytes_per_second;
};

class HTTPRequest {
 public:
  static constexpr long CONNECT_TIMEOUT_SECONDS = 30;
  static constexpr long STALL_TIMEOUT_SECONDS = 60;
  static constexpr size_t MAX_BODY_BYTES = size_t(64) << 20;
  static constexpr long DEADLINE_SECONDS = 30;
  static constexpr size_t DEADLINE_BYTES_PER_SECOND = 4096;
  static constexpr HTTPLimits DEFAULT_LIMITS = {CONNECT_TIMEOUT_SECONDS, STALL_TIMEOUT_SECONDS, MAX_BODY_BYTES,
                                                DEADLINE_SECONDS, DEADLINE_BYTES_PER_SECOND};

  // GET url?k1=v1&k2=v2& (keys in map order, every pair followed by "&",
  // nothing escaped; no "?" for an empty map). The peer certificate and host
  // name of HTTPS servers are verified against the system's trusted
  // certificates plus whatever OpenSSL's own defaults add (SSL_CERT_FILE,
  // SSL_CERT_DIR).
  static HTTPResponse GET(const std::string& url, const std::map<std::string, std::string>& parameters,
                          const HTTPLimits& limits = DEFAULT_LIMITS);

  static std::string BuildURL(const std::string& url, const std::map<std::string, std::string>& parameters);
};
