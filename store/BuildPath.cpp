// Unbounded path joining for the updater.
#include "BuildPath.h"

#include <cstdarg>

#include "aDirectory.h"

std::string BuildPath(const char* first, ...) {
  std::string path = first != nullptr ? first : "";
  // A null first returns an empty string without reading further arguments.
  if (first == nullptr) return path;
  va_list rest;
  va_start(rest, first);
  // Stops at the first null argument, so callers must end the list with nullptr.
  for (const char* p = va_arg(rest, const char*); p != nullptr; p = va_arg(rest, const char*)) {
    path += aDIR_PATH_SEP;
    path += p;
  }
  va_end(rest);
  return path;
}
