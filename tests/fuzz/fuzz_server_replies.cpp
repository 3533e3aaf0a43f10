// Feeds arbitrary reply bodies to every update server reply parser and sorts
// whatever build list comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UpdateServerRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string a, b;
  uint32_t serial = 0, build = 0;
  UpdateServerRequest::ParseQueryBuild(body, a, b);
  UpdateServerRequest::ParseGetBuild(body, a);
  UpdateServerRequest::ParseRecoveryInfo(body, serial, build);

  std::string token;
  if (UpdateServerRequest::ParseDeviceJWT(body, token)) {
    const size_t d1 = token.find('.'), d2 = token.find('.', d1 + 1);
    if (d1 < 2 || d2 == std::string::npos || d2 - d1 < 3 || token.size() - d2 < 3) std::abort();
  }

  UpdateServerRequest::BuildList list;
  if (UpdateServerRequest::ParseBuildList(body, list)) {
    const auto sorted = UpdateServerRequest::SortBuildsByVersion(list);
    if (sorted.size() != list.size()) std::abort();
    // A line without a build number is kept under the empty build.
    for (const auto& kv : sorted)
      if (list.at(kv.first) != kv.second) std::abort();
  }
  return 0;
}
