/*
 * Builds compact HS256 JSON Web Tokens for devices. DeviceToken writes a fixed header and a
 * payload naming the serial as eight upper-case hex digits, and encodes both with Base64Url. It
 * then appends the Base64Url of the HMAC-SHA256 of "header.payload" under the signer's key.
 */
#include "Jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "Base64.h"

std::string JwtSigner::Base64Url(const std::string& bytes) {
  size_t n = 0;
  std::unique_ptr<char[]> text(base64_encode((const unsigned char*)bytes.data(), bytes.size(), &n));
  if (!text) throw std::bad_alloc();
  // Base64url drops the '=' padding and swaps '+' and '/' for '-' and '_'. A single byte encodes
  // to four characters ending in "==", which leaves two.
  std::string out(text.get(), n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string JwtSigner::HmacSha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char*)data.data(), data.size(), mac, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string((const char*)mac, len);
}

std::string JwtSigner::DeviceToken(uint32_t serial, std::time_t now) const {
  char payload[160];
  // A positive lifetime adds exp = iat + lifetime, while zero or a negative value leaves the token
  // without an expiry. Even with twenty-digit times, the payload stays well under the 160 bytes of
  // the buffer.
  if (lifetime_ > 0)
    std::snprintf(payload, sizeof payload, "{\"iss\":\"update-server\",\"sub\":\"%08X\",\"iat\":%lld,\"exp\":%lld}",
                  serial, (long long)now, (long long)now + lifetime_);
  else
    std::snprintf(payload, sizeof payload, "{\"iss\":\"update-server\",\"sub\":\"%08X\",\"iat\":%lld}", serial,
                  (long long)now);
  const std::string signing_input =
      Base64Url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." + Base64Url(payload);
  return signing_input + "." + Base64Url(HmacSha256(key_, signing_input));
}
