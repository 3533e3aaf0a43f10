// Joinable platform threads.
#include "aThread.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

struct aThread {
  pthread_t id;
};

aThread* aThread_Create(aThreadProc proc, void* arg) {
  if (proc == nullptr) return nullptr;
  aThread* thread = new (std::nothrow) aThread;
  if (thread == nullptr) return nullptr;
  // On failure the handle is freed and nullptr returned; the platform's error code is not kept.
  if (pthread_create(&thread->id, nullptr, proc, arg) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

int aThread_Destroy(aThread** thread) {
  if (thread == nullptr || *thread == nullptr) return EINVAL;
  // Blocks until proc returns; the handle is freed and the pointer cleared even when the join
  // fails.
  int result = pthread_join((*thread)->id, nullptr);
  delete *thread;
  *thread = nullptr;
  return result;
}

aErr aThread_Yield(void) {
  struct timespec pause = {0, 5000};
  nanosleep(&pause, nullptr);
  return aErrNone;
}
