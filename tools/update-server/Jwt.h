#pragma once
// Device tokens: compact JWTs signed with HMAC-SHA256.
#include <cstdint>
#include <ctime>
#include <string>

class JwtSigner {
 public:
  // lifetime_seconds 0 issues tokens without an expiry.
  JwtSigner(std::string key, long lifetime_seconds) : key_(std::move(key)), lifetime_(lifetime_seconds) {}

  // header.payload.signature for the device, issued at `now`.
  std::string DeviceToken(uint32_t serial, std::time_t now) const;

  static std::string Base64Url(const std::string& bytes);
  static std::string HmacSha256(const std::string& key, const std::string& data);

 private:
  std::string key_;
  long lifetime_;
};
