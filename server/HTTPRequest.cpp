#include "HTTPRequest.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Log.h"
#include "TransferProgress.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the callbacks need: where the body goes, how much of it may come, and
// by when.
struct Receiver {
  HTTPResponse* response;
  const HTTPLimits* limits;
  SteadyClock::time_point started;
  bool too_large;
  bool too_slow;
  double elapsed_seconds;
};

size_t _rcv_data(char* bytes, size_t size, size_t count, void* user) {
  Receiver* rx = static_cast<Receiver*>(user);
  const size_t total = size * count;
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", (int)size, (int)count,
           (unsigned)(uintptr_t)rx->response, std::string(bytes, total < 100 ? total : 100).c_str());
  if (total > rx->limits->max_body_bytes - rx->response->get_response().size()) {
    rx->too_large = true;
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", 0);
    return 0;  // aborts the transfer with a write error
  }
  rx->response->process(bytes, total);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", (int)total);
  return total;
}

// Called by libcurl at least about once a second, also while nothing
// arrives: publishes the body's progress for the console (the size once the
// server told it) and ends the transfer once it is past its overall deadline.
int _xferinfo(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  g_http_progress.total.store(dltotal > 0 ? static_cast<uint64_t>(dltotal) : 0);
  g_http_progress.done.store(dlnow > 0 ? static_cast<uint64_t>(dlnow) : 0);
  Receiver* rx = static_cast<Receiver*>(user);
  const HTTPLimits& limits = *rx->limits;
  if (limits.deadline_seconds <= 0 || limits.deadline_bytes_per_second == 0) return 0;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - rx->started).count();
  const double allowed = static_cast<double>(limits.deadline_seconds) +
                         static_cast<double>(rx->response->get_response().size()) /
                             static_cast<double>(limits.deadline_bytes_per_second);
  if (elapsed <= allowed) return 0;
  rx->too_slow = true;
  rx->elapsed_seconds = elapsed;
  return 1;  // aborts the transfer
}

// libcurl loads the distribution's CA bundle; adding OpenSSL's default
// locations lets SSL_CERT_FILE / SSL_CERT_DIR name a private CA as well.
CURLcode _add_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

bool _curl_uses_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
}

CURLcode _configure(CURL* curl, const std::string& url, Receiver& rx, const HTTPLimits& limits) {
  CURLcode rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _rcv_data)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &rx)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str())) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https")) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L)) != CURLE_OK) return rc;
  if (_curl_uses_openssl() &&
      (rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, _add_default_verify_paths)) != CURLE_OK)
    return rc;
  // Time-outs are used from worker threads: no signals.
  if ((rc = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds)) != CURLE_OK)
    return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stall_timeout_seconds)) != CURLE_OK) return rc;
  // The low-speed floor alone lets a server trickle one byte a second for ever.
  if ((rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _xferinfo)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &rx)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L)) != CURLE_OK) return rc;
  return curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)limits.max_body_bytes);
}

// Sorts a failed transfer by what the user can do about it.
HTTPProblem _problem(CURL* curl, CURLcode rc, const char* error_buffer) {
  HTTPProblem problem;
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      problem.cause = HTTPFailure::NameNotResolved;
      break;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == 0 || os_errno == ECONNREFUSED) problem.cause = HTTPFailure::Refused;
      else if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) problem.cause = HTTPFailure::Unreachable;
      else if (os_errno == ETIMEDOUT) problem.cause = HTTPFailure::TimedOut;
      else problem.cause = HTTPFailure::Other;
      if (os_errno != 0) problem.detail = std::strerror(static_cast<int>(os_errno));
      break;
    case CURLE_OPERATION_TIMEDOUT:
      problem.cause = HTTPFailure::TimedOut;
      break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      // A refused chain ends the handshake with OpenSSL's verdict. After a
      // handshake that succeeded only the host name check is left, and
      // libcurl leaves its "not verified yet" mark (1, unspecified) or OK.
      long verdict = X509_V_ERR_UNSPECIFIED;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verdict);
      if (verdict == X509_V_OK || verdict == X509_V_ERR_UNSPECIFIED || verdict == X509_V_ERR_HOSTNAME_MISMATCH) {
        problem.cause = HTTPFailure::CertificateName;
      } else {
        problem.cause = HTTPFailure::CertificateUntrusted;
        problem.detail = X509_verify_cert_error_string(verdict);
      }
      break;
    }
    case CURLE_SSL_CONNECT_ERROR:
      problem.cause = HTTPFailure::SecureConnection;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // A scheme other than http or https, or bytes that are no HTTP
      // ("HTTP/0.9") from a server it did connect to.
      const char* address = nullptr;
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address);
      problem.cause = address && *address ? HTTPFailure::NoAnswer : HTTPFailure::Other;
      break;
    }
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY: {
      // Only before the status line: a reply that breaks off later was an answer.
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      problem.cause = status == 0 ? HTTPFailure::NoAnswer : HTTPFailure::Other;
      break;
    }
    case CURLE_FILESIZE_EXCEEDED:
      problem.cause = HTTPFailure::TooLarge;
      break;
    default:
      problem.cause = HTTPFailure::Other;
      break;
  }
  if (problem.detail.empty()) problem.detail = error_buffer;
  return problem;
}

}  // namespace

std::string HTTPRequest::BuildURL(const std::string& url, const std::map<std::string, std::string>& parameters) {
  std::string full = url;
  if (!parameters.empty()) {
    full += "?";
    for (const auto& kv : parameters) full += kv.first + "=" + kv.second + "&";
  }
  return full;
}

HTTPResponse HTTPRequest::GET(const std::string& url, const std::map<std::string, std::string>& parameters,
                              const HTTPLimits& limits) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("Could not create curl instance");

  const std::string full = BuildURL(url, parameters);
  HTTPResponse response(full);
  Receiver rx{&response, &limits, SteadyClock::now(), false, false, 0.0};
  g_http_progress.reset();

  char error_buffer[CURL_ERROR_SIZE] = "";
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  if (rc == CURLE_OK) rc = _configure(curl, full, rx, limits);
  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
    rc = curl_easy_perform(curl);
  }
  long code = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (rx.too_large) rc = CURLE_FILESIZE_EXCEEDED;
  HTTPProblem problem;
  if (rc != CURLE_OK) problem = _problem(curl, rc, error_buffer);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK && rx.too_slow) {
    char text[160];
    std::snprintf(text, sizeof text, "Reply too slow: %zu bytes in %.0f seconds", response.get_response().size(),
                  rx.elapsed_seconds);
    problem.cause = HTTPFailure::TooSlow;
    throw HTTPError(text, problem);
  }
  if (rc != CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET failed: %s [%s]\n", curl_easy_strerror(rc), problem.detail.c_str());
    throw HTTPError(curl_easy_strerror(rc), problem);
  }
  response.set_status(code);
  return response;
}
