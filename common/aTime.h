#pragma once
// Wall-clock milliseconds and millisecond sleeping for the device library.
#include <cstdint>

#include "aError.h"

// Milliseconds since 1 January 1970 UTC from the real-time clock (not monotonic).
// 0 when the clock cannot be read; the all-ones value is never returned.
uint64_t aTime_GetMSTicks(void);

// Sleeps at least msTime milliseconds; 0 returns at once. Always aErrNone.
aErr aTime_MSSleep(uint64_t msTime);
