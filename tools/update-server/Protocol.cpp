/*
 * Turns a parsed query into a Reply. Answer dispatches on "op", checks the serial and the other
 * fields with the helpers below, and asks the Repository, the JwtSigner or BuildReply for the
 * content. Text replies are built whole here, and a build reply carries a BuildReply opened from
 * the repository entry with the ReplyCache passed along. Malformed input gives 400, missing
 * devices or builds give 404, and an unreadable build or an absent signer gives 503.
 */
#include "Protocol.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "HTTPRequest.h"

namespace {

using Params = std::multimap<std::string, std::string>;

bool _param(const Params& p, const char* key, std::string& out) {
  // When a key is given more than once, one of its values is used.
  auto it = p.find(key);
  if (it == p.end()) return false;
  out = it->second;
  return true;
}

bool _hex32(const std::string& t, uint32_t& out) {
  // At most eight hex digits are allowed, so the value always fits in 32 bits and stoul cannot
  // throw; "0x" prefixes and signs are refused.
  if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  out = (uint32_t)std::stoul(t, nullptr, 16);
  return true;
}

bool _dec32(const std::string& t, uint32_t& out) {
  // Ten decimal digits can still exceed 32 bits, hence the range check: "4294967295" passes and
  // "4294967296" is refused.
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::stoull(t);
  if (v > 0xFFFFFFFFull) return false;
  out = (uint32_t)v;
  return true;
}

std::string _serial_text(uint32_t serial) {
  char t[16];
  std::snprintf(t, sizeof t, "%08X", serial);
  return t;
}

// Model names become firmware names that travel unescaped in query strings.
std::string _firmware_name(const std::string& model) {
  std::string name;
  // Any other byte becomes '_', so "Model X/2" gives "Model_X_2"; an empty model gives "firmware".
  for (char c : model)
    name += (std::isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.') ? c : '_';
  return name.empty() ? "firmware" : name;
}

Reply _bad(const std::string& why) { return {400, "bad request: " + why + "\n"}; }
Reply _unknown_device(uint32_t serial) { return {404, "unknown device " + _serial_text(serial) + "\n"}; }

}  // namespace

Reply Protocol::Answer(const Params& params) {
  std::string op, sn, value;
  if (!_param(params, "op", op)) return _bad("no op");
  if (op == "hi") return ping();
  if (op == "fix") return _param(params, "fp", value) ? recovery(value) : _bad("no fp");

  // Only "hi" and "fix" work without a serial. Every other op, an unknown one included, needs a
  // valid "sn" first, so a bad serial is reported before an unknown op.
  uint32_t serial = 0;
  if (!_param(params, "sn", sn) || !_hex32(sn, serial)) return _bad("sn must be a hexadecimal serial number");
  if (op == "qu") return queryBuild(serial);
  if (op == "builds") return buildList(serial);
  if (op == "bird") return _param(params, "bld", value) ? getBuild(serial, value) : _bad("no bld");
  // A missing "json" parameter counts as "false".
  if (op == "ent_jwt") return deviceToken(serial, _param(params, "json", value) ? value : "false");
  return _bad("unknown op " + op);
}

uint64_t Protocol::MaxBirdFileBytes() {
  // The body is "ok\n", 4 characters for every 3 bytes or part of them, "\n".
  return (HTTPRequest::MAX_BODY_BYTES - 4) / 4 * 3;
}

Reply Protocol::ping() { return {200, "ok\n"}; }

Reply Protocol::queryBuild(uint32_t serial) {
  if (!repo_.KnowsDevice(serial)) return _unknown_device(serial);
  const std::vector<BuildEntry> builds = repo_.Builds(serial);
  // Builds come newest first, so the front is the build to offer. A known device whose folder has
  // no usable builds gets 404 rather than an empty ok.
  if (builds.empty()) return {404, "no builds for device " + _serial_text(serial) + "\n"};
  return {200, "ok\n" + std::to_string(builds.front().build) + "\n" + _firmware_name(builds.front().model) + "\n"};
}

Reply Protocol::getBuild(uint32_t serial, const std::string& build_text) {
  uint32_t build = 0;
  // The build number is checked before the device, so a malformed bld gives 400 even for an
  // unknown serial.
  if (!_dec32(build_text, build)) return _bad("bld must be a decimal build number");
  if (!repo_.KnowsDevice(serial)) return _unknown_device(serial);
  BuildEntry entry;
  if (!repo_.Find(serial, build, entry))
    return {404, "no build " + std::to_string(build) + " for device " + _serial_text(serial) + "\n"};

  std::string why;
  Reply r;
  r.build = BuildReply::Open(entry, why, cache_);
  // A build that cannot be opened is answered with 503 and a request to retry, not as a missing
  // build.
  if (!r.build)
    return {503, "build " + std::to_string(build) + " of device " + _serial_text(serial) +
                     " cannot be read just now (" + why + "); try again\n"};
  return r;
}

Reply Protocol::buildList(uint32_t serial) {
  if (!repo_.KnowsDevice(serial)) return _unknown_device(serial);
  std::string body = "ok\n";
  // Each build gets one "build;version" line, newest first; a device with no builds gets just
  // "ok".
  for (const BuildEntry& b : repo_.Builds(serial)) body += std::to_string(b.build) + ";" + b.version + "\n";
  return {200, body};
}

Reply Protocol::recovery(const std::string& fingerprint) {
  // "%20" separators arrive decoded as blanks.
  std::istringstream in(fingerprint);
  // Up to five words are read so that a fifth one makes n equal 5 and the fingerprint is refused.
  // "1a 2b 3c 4d" passes, while "1a 2b 3c" and "1a 2b 3c 4d 5e" do not.
  std::string w[5];
  int n = 0;
  while (n < 5 && in >> w[n]) ++n;
  uint32_t words[4];
  if (n != 4 || !_hex32(w[0], words[0]) || !_hex32(w[1], words[1]) || !_hex32(w[2], words[2]) ||
      !_hex32(w[3], words[3]))
    return _bad("fp must be four hexadecimal words");
  uint32_t serial = 0, build = 0;
  // The reply gives the serial as eight hex digits and the build in decimal.
  if (!repo_.Recovery(words, serial, build)) return {404, "unknown fingerprint\n"};
  return {200, "ok\n" + _serial_text(serial) + "\n" + std::to_string(build) + "\n"};
}

Reply Protocol::deviceToken(uint32_t serial, const std::string& json) {
  // The checks run in this order: the json flag, then the signer, then the device. As a result, a
  // server without a signer answers 503 even for unknown serials.
  if (json != "false") return _bad("only json=false is supported");
  if (!signer_) return {503, "device tokens are not configured on this server\n"};
  if (!repo_.KnowsDevice(serial)) return _unknown_device(serial);
  return {200, "ok\n" + signer_->DeviceToken(serial, std::time(nullptr)) + "\n"};
}
