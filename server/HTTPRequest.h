#pragma once
// One blocking HTTP or HTTPS GET, the only network path of the update server
// client. Transport failures are thrown as HTTPError (a std::runtime_error)
// that says what went wrong; the HTTP status is returned, not judged.
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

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

// Why a request got no usable answer, in the terms a user can act on.
enum class HTTPFailure {
  None,                  // the server answered
  Refused,               // nothing accepts connections at that address and port
  Unreachable,           // no route to the host
  NameNotResolved,       // the host name is unknown to the name service
  CertificateUntrusted,  // the server's certificate chain is not trusted
  CertificateName,       // a trusted certificate, made out to another name
  SecureConnection,      // no TLS session could be made (often a plain HTTP server)
  NoAnswer,              // connected, but no HTTP answer came (often a TLS server)
  TimedOut,              // no connection, or the server fell silent
  TooSlow,               // the reply came slower than the overall deadline allows
  TooLarge,              // the reply exceeded the body limit
  NotUpdateServer,       // an HTTP answer, but not one an update server gives
  Other,
};

struct HTTPProblem {
  HTTPFailure cause = HTTPFailure::None;
  // What the transport told beyond its error text: why a certificate was
  // refused, the system's error for a failed connection. May be empty.
  std::string detail;
  long status = 0;  // the HTTP status, for NotUpdateServer
};

// Thrown by HTTPRequest::GET for a transport failure. what() is libcurl's
// error text for the failure (or the deadline's own text); problem() sorts it.
class HTTPError : public std::runtime_error {
 public:
  HTTPError(const std::string& what, HTTPProblem problem) : std::runtime_error(what), problem_(std::move(problem)) {}
  const HTTPProblem& problem() const { return problem_; }

 private:
  HTTPProblem problem_;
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
