/*
 * Default behaviour for displays: byte counts are turned into a fraction for update_progress,
 * activities do nothing, and message formats text and routes it by level.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::update_transfer(uint64_t done, uint64_t total, const char* label) {
  // An unknown size (total 0) shows as 0; for example 512 of 2048 bytes gives 0.25.
  update_progress(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0, label);
}

void UpdaterDisplayInterface::begin_activity(const char*) {}

void UpdaterDisplayInterface::end_activity() {}

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted || format == nullptr) return;

  char text[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';

  if (level == ERROR) {
    error_message(text);
  } else {
    info_message(text);
  }
}
