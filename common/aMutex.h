#pragma once
// Named, non-recursive mutexes for the device library.
#include "aError.h"

struct aMutex;

// Longest name a mutex may carry, in characters.
#define aMUTEXNAMEMAX 255

// A new unlocked mutex carrying name (nullptr for the empty name).
// nullptr when memory cannot be had, the name has 256 characters or more, or the
// platform refuses the mutex.
aMutex* aMutex_Create(const char* name);

// The name stored in the mutex (read-only, lives as long as the mutex);
// nullptr for an absent mutex.
const char* aMutex_Identifier(const aMutex* mutex);

// Destroys the mutex, releases it and sets *mutex to nullptr whatever the platform
// reports. aErrParam for an absent handle; aErrBusy, aErrResource, aErrParam or
// aErrUnknown when the platform objects.
aErr aMutex_Destroy(aMutex** mutex);

// Blocks until the caller owns the mutex. aErrParam for an absent mutex,
// aErrDuplicate when the platform detects a dead-lock.
aErr aMutex_Lock(aMutex* mutex);

// Takes the mutex only when it is free; aErrBusy when another thread holds it.
aErr aMutex_TryLock(aMutex* mutex);

// Releases the mutex; aErrPermission where the platform reports that the caller
// does not own it.
aErr aMutex_Unlock(aMutex* mutex);
