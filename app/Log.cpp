/*
 * Keeps the log's state in static atomics so one thread can log while another changes the output
 * or the mask. vlog formats a fixed-size line, adds a UTC stamp when timestamped is set and the
 * format is long, and passes it to _write. _write holds one mutex around the write and the
 * optional guard calls. SetOutputGuard and ClearOutputGuard take the same mutex, so a guard is
 * never swapped in mid-line.
 */
#include "Log.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

std::atomic<uint32_t> Log::package_bitmask{0};
std::atomic<FILE*> Log::fh{nullptr};
std::atomic<bool> Log::timestamped{false};
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

namespace {
// With the terminator, a line keeps at most 2047 characters.
constexpr size_t kLineCapacity = 2048;

// Also keeps lines of different threads whole.
std::mutex s_write_mutex;
void (*s_guard)(bool, void*) = nullptr;
void* s_guard_owner = nullptr;

void _write(FILE* out, const char* text, size_t length) {
  std::lock_guard<std::mutex> lock(s_write_mutex);
  if (s_guard != nullptr) s_guard(true, s_guard_owner);
  std::fwrite(text, 1, length, out);
  if (s_guard != nullptr) s_guard(false, s_guard_owner);
}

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

// Package 0 always passes, whatever the mask.
bool Log::IsActive(unsigned package) { return package == 0 || (package & package_bitmask.load()) != 0; }

void Log::log(unsigned package, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(package, format, args);
  va_end(args);
}

void Log::vlog(unsigned package, const char* format, va_list args) {
  // fh is read once, so a concurrent SetOutput cannot change the file in mid-line.
  FILE* out = fh.load();
  if (!IsActive(package) || out == nullptr || format == nullptr) return;

  char text[kLineCapacity];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  // strlen and not n: n is the untruncated length and can exceed the buffer.
  size_t length = std::strlen(text);

  // Short formats (bare newlines, continuation fragments) carry no stamp.
  if (timestamped.load() && std::strlen(format) > 10) {
    std::string line = _timestamp_prefix();
    line.append(text, length);
    _write(out, line.data(), line.size());
  } else {
    _write(out, text, length);
  }
}

void Log::SetOutput(FILE* f) { fh.store(f); }

void Log::SetOutputGuard(void (*guard)(bool, void*), void* owner) {
  std::lock_guard<std::mutex> lock(s_write_mutex);
  s_guard = guard;
  s_guard_owner = owner;
}

void Log::ClearOutputGuard(void* owner) {
  std::lock_guard<std::mutex> lock(s_write_mutex);
  // A guard belonging to another owner is left in place.
  if (s_guard_owner != owner) return;
  s_guard = nullptr;
  s_guard_owner = nullptr;
}

void Log::ActivatePackage(unsigned mask) { package_bitmask.fetch_or(mask); }

void Log::DeactivatePackage(unsigned mask) { package_bitmask.fetch_and(~mask); }
