// Named platform mutexes with default attributes (not recursive, no error checks).
#include "aMutex.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <new>

// The pthread mutex lives inside the record, so the record is used only through its pointer; name
// holds up to aMUTEXNAMEMAX characters plus the terminator.
struct aMutex {
  pthread_mutex_t mutex;
  char name[aMUTEXNAMEMAX + 1];
};

aMutex* aMutex_Create(const char* name) {
  // strnlen scans at most 256 characters, so a longer or unterminated name gives 256 and is
  // refused without reading past that; for example, a 300-character name gives 256 > 255, and the
  // result is nullptr.
  size_t length = name == nullptr ? 0 : strnlen(name, aMUTEXNAMEMAX + 1);
  if (length > aMUTEXNAMEMAX) return nullptr;
  aMutex* mutex = new (std::nothrow) aMutex;
  if (mutex == nullptr) return nullptr;
  // For a nullptr name the length is 0, so nothing is copied and only the terminator is written.
  memcpy(mutex->name, name == nullptr ? "" : name, length);
  mutex->name[length] = '\0';
  if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

const char* aMutex_Identifier(const aMutex* mutex) {
  return mutex == nullptr ? nullptr : mutex->name;
}

aErr aMutex_Destroy(aMutex** mutex) {
  if (mutex == nullptr || *mutex == nullptr) return aErrParam;
  // The result is only kept here: the record is deleted and the handle cleared even when the
  // platform refuses, for example with EBUSY on a held mutex, so the call cannot be retried on the
  // same handle.
  int result = pthread_mutex_destroy(&(*mutex)->mutex);
  delete *mutex;
  *mutex = nullptr;
  switch (result) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EAGAIN: return aErrResource;
    case EBUSY: return aErrBusy;
    default: return aErrUnknown;
  }
}

aErr aMutex_Lock(aMutex* mutex) {
  if (mutex == nullptr) return aErrParam;
  switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EDEADLK: return aErrDuplicate;
    default: return aErrUnknown;
  }
}

aErr aMutex_TryLock(aMutex* mutex) {
  if (mutex == nullptr) return aErrParam;
  switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EBUSY: return aErrBusy;
    default: return aErrUnknown;
  }
}

aErr aMutex_Unlock(aMutex* mutex) {
  if (mutex == nullptr) return aErrParam;
  switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EINVAL: return aErrParam;
    case EPERM: return aErrPermission;
    default: return aErrUnknown;
  }
}
