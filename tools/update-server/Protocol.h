#pragma once
// The update server's query protocol: one GET query in, one plain-text reply
// out. Success replies begin with the line "ok"; failures carry an HTTP
// error status and a one-line reason.
#include <map>
#include <memory>
#include <string>

#include "Jwt.h"
#include "Repository.h"

struct Reply {
  int status;
  std::string body;
};

class Protocol {
 public:
  // Replies are kept below the client's body limit; larger files are refused.
  static constexpr size_t MAX_BIRD_FILE_BYTES = size_t(48) << 20;

  // signer may be null: device tokens are then refused.
  Protocol(Repository& repository, std::unique_ptr<JwtSigner> signer)
      : repo_(repository), signer_(std::move(signer)) {}

  Reply Answer(const std::multimap<std::string, std::string>& params);

 private:
  Reply ping();
  Reply queryBuild(uint32_t serial);
  Reply getBuild(uint32_t serial, const std::string& build);
  Reply buildList(uint32_t serial);
  Reply recovery(const std::string& fingerprint);
  Reply deviceToken(uint32_t serial, const std::string& json);

  Repository& repo_;
  std::unique_ptr<JwtSigner> signer_;
};
