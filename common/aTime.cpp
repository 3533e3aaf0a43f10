// Wall-clock ticks and millisecond sleeping.
#include "aTime.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

// The microsecond sleep accepts less than one second per call.
static const uint64_t sMaxSleepPieceUS = 999999;

uint64_t aTime_GetMSTicks(void) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return 0;
  uint64_t ticks = (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_usec / 1000u;
  return ticks == UINT64_MAX ? 0 : ticks;
}

// Sleeps one piece of less than a second, resuming after signals so that the
// whole piece is slept.
static void sSleepPiece(uint64_t us) {
  struct timespec want = {0, (long)(us * 1000u)};
  struct timespec rest = {0, 0};
  while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

aErr aTime_MSSleep(uint64_t msTime) {
  if (msTime == 0) return aErrNone;
  // Requests too long to count in microseconds are simply capped.
  uint64_t remaining = msTime > UINT64_MAX / 1000u ? UINT64_MAX : msTime * 1000u;
  while (remaining > 0) {
    uint64_t piece = remaining < sMaxSleepPieceUS ? remaining : sMaxSleepPieceUS;
    sSleepPiece(piece);
    remaining -= piece;
  }
  return aErrNone;
}
