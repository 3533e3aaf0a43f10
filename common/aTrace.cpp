/*
 * Prints a printf-style trace line to standard output, flushed at once, only when enabled and the
 * level holds the event's bit.
 */
#include "aTrace.h"

#include <cstdarg>
#include <cstdio>

uint8_t aQuorvelleDebuggingEnable = 0;
uint32_t aQuorvelleDebuggingLevel = 0;

void aQuorvelleTrace(uint32_t bit, const char* format, ...) {
  if (!aQuorvelleDebuggingEnable || !(aQuorvelleDebuggingLevel & bit)) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}
