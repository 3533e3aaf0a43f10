#include "Log.h"

#include <cstring>
#include <ctime>
#include <string>

std::atomic<uint32_t> Log::package_bitmask{0};
std::atomic<FILE*> Log::fh{nullptr};
std::atomic<bool> Log::timestamped{false};
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

namespace {
constexpr size_t kLineCapacity = 2048;

// "<UTC time><separator>", or an empty text when strftime cannot fill it.
std::string _timestamp_prefix() {
  char stamp[64];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, Log::TIMESTAMP_FORMAT, &utc) == 0) {
    return std::string();
  }
  return std::string(stamp) + Log::SEPARATOR;
}
}  // namespace

bool Log::IsActive(unsigned package) { return package == 0 || (package & package_bitmask.load()) != 0; }

void Log::log(unsigned package, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(package, format, args);
  va_end(args);
}

void Log::vlog(unsigned package, const char* format, va_list args) {
  FILE* out = fh.load();
  if (!IsActive(package) || out == nullptr || format == nullptr) return;

  char text[kLineCapacity];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  size_t length = std::strlen(text);

  // Short formats (bare newlines, continuation fragments) carry no stamp.
  if (timestamped.load() && std::strlen(format) > 10) {
    std::string line = _timestamp_prefix();
    line.append(text, length);
    std::fwrite(line.data(), 1, line.size(), out);
  } else {
    std::fwrite(text, 1, length, out);
  }
}

void Log::SetOutput(FILE* f) { fh.store(f); }

void Log::ActivatePackage(unsigned mask) { package_bitmask.fetch_or(mask); }

void Log::DeactivatePackage(unsigned mask) { package_bitmask.fetch_and(~mask); }
