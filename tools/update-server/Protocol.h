#pragma once
// The update server's query protocol: one GET query in, one plain-text reply
// out. Success replies begin with the line "ok"; failures carry an HTTP
// error status and a one-line reason. Answer may be called from any thread.
#include <map>
#include <memory>
#include <string>

#include "BuildReply.h"
#include "Jwt.h"
#include "Repository.h"

struct Reply {
  Reply() = default;
  Reply(int code, std::string text) : status(code), body(std::move(text)) {}

  int status = 200;
  std::string body;
  // A build reply's body instead of `body`, read from the file as it is sent.
  std::unique_ptr<BuildReply> build;
};

class Protocol {
 public:
  // The largest BIRD file whose reply the updater takes (the body limit of
  // its HTTP client); larger files are not served.
  static uint64_t MaxBirdFileBytes();

  // signer may be null: device tokens are then refused. cache may be null:
  // build replies are then always encoded as they are sent.
  Protocol(Repository& repository, std::unique_ptr<JwtSigner> signer, ReplyCache* cache = nullptr)
      : repo_(repository), signer_(std::move(signer)), cache_(cache) {}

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
  ReplyCache* cache_;
};
