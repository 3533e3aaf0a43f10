#pragma once
// Joinable threads for the device library.
#include "aError.h"

struct aThread;

// Entry function of a thread; its result is never read.
typedef void* (*aThreadProc)(void* arg);

// Starts a joinable thread running proc(arg). nullptr when memory cannot be had
// or the thread cannot be started (nothing stays allocated then).
aThread* aThread_Create(aThreadProc proc, void* arg);

// Waits for the thread's entry function to return, releases the handle and sets
// *thread to nullptr. Returns the platform's join result (0 on success, else an
// errno value, not an aErr). Does not ask the thread to stop: tell it first.
int aThread_Destroy(aThread** thread);

// Gives the processor to other threads (a 5 microsecond sleep). Always aErrNone.
aErr aThread_Yield(void);
