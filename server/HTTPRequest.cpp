#include "HTTPRequest.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Log.h"
#include "TransferProgress.h"

namespace {

// What the write callback needs: where the body goes and how much of it may come.
struct Receiver {
  HTTPResponse* response;
  size_t max_body_bytes;
  bool too_large;
};

size_t _rcv_data(char* bytes, size_t size, size_t count, void* user) {
  Receiver* rx = static_cast<Receiver*>(user);
  const size_t total = size * count;
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", (int)size, (int)count,
           (unsigned)(uintptr_t)rx->response, std::string(bytes, total < 100 ? total : 100).c_str());
  if (total > rx->max_body_bytes - rx->response->get_response().size()) {
    rx->too_large = true;
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", 0);
    return 0;  // aborts the transfer with a write error
  }
  rx->response->process(bytes, total);
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", (int)total);
  return total;
}

// Publishes the body's progress for the console (the size once the server told it).
int _xferinfo(void*, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  g_http_progress.total.store(dltotal > 0 ? static_cast<uint64_t>(dltotal) : 0);
  g_http_progress.done.store(dlnow > 0 ? static_cast<uint64_t>(dlnow) : 0);
  return 0;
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
  if ((rc = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _xferinfo)) != CURLE_OK) return rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L)) != CURLE_OK) return rc;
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
  return curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)limits.max_body_bytes);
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
  Receiver rx{&response, limits.max_body_bytes, false};
  g_http_progress.reset();

  CURLcode rc = _configure(curl, full, rx, limits);
  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
    rc = curl_easy_perform(curl);
  }
  long code = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);

  if (rx.too_large) rc = CURLE_FILESIZE_EXCEEDED;
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  response.set_status(code);
  return response;
}
