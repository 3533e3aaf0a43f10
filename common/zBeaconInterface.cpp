/*
 * Guards CZMQ's process-wide beacon interface with one lazily created mutex and an atomic owner
 * id, so that a thread can tell whether it already holds the lock and is refused instead of
 * deadlocking on itself. The set and get variants take the lock first, and the unlock variants
 * release it only for its holder. The backup string is written only after the lock is taken and is
 * put back by restore before the lock is released.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "aTrace.h"
#include "aMutex.h"

namespace {

// Reserved once for _backupInterface, so assigning interface text up to this length later needs no
// new allocation.
constexpr size_t _BACKUP_CAPACITY = 100;

aMutex* _interfaceLock() {
  // A function-local static is created once, on first call; if aMutex_Create fails, the pointer
  // stays nullptr for the whole process and every lock attempt is refused.
  static aMutex* lock = aMutex_Create("zBeaconInterface");
  return lock;
}

// Written only by the thread holding the lock; read by any thread to tell
// whether it is the holder.
std::atomic<std::thread::id> _owner{std::thread::id()};
std::string _backupInterface;  // guarded by the lock

bool sAcceptable(const char* text) {
  if (text == nullptr) return false;
  if (text[0] == '\0' || strcmp(text, "*") == 0) return true;
  in_addr address;
  return inet_pton(AF_INET, text, &address) == 1;
}

bool sLock(const char* who) {
  aMutex* lock = _interfaceLock();
  // Comparing ids is enough because only the holder stores its own id, so no other thread can make
  // this test true for the caller.
  if (lock == nullptr || _owner.load() == std::this_thread::get_id()) return false;
  aQuorvelleTrace(aDEBUG_INTERFACES, "%s PRE-LOCK\n", who);
  if (aMutex_Lock(lock) != aErrNone) return false;
  // The owner is recorded only after the mutex is taken, so the id always names the real holder.
  _owner.store(std::this_thread::get_id());
  aQuorvelleTrace(aDEBUG_INTERFACES, "%s LOCKED\n", who);
  return true;
}

bool sHeldHere() {
  return _interfaceLock() != nullptr && _owner.load() == std::this_thread::get_id();
}

void sUnlock() {
  // The owner is cleared before unlocking; clearing after would race with the next holder's store
  // and could erase its id.
  _owner.store(std::thread::id());
  aMutex_Unlock(_interfaceLock());
}

}  // namespace

int zBeaconInterface_setAndLock(const char* text) {
  // Text is checked before locking, so rejected text never takes the lock.
  if (!sAcceptable(text) || !sLock(__func__)) return 0;
  zsys_set_interface(text);
  return 1;
}

int zBeaconInterface_backupSetAndLock(const char* text) {
  if (!sAcceptable(text) || !sLock(__func__)) return 0;
  if (_backupInterface.capacity() < _BACKUP_CAPACITY) {
    aQuorvelleTrace(aDEBUG_INTERFACES, "%s Reserving memory for _backupInterface\n", __func__);
    _backupInterface.reserve(_BACKUP_CAPACITY);
  }
  // Saved before the new text is set, so restore brings back the interface that was in effect when
  // the lock was taken.
  _backupInterface = zsys_interface();
  zsys_set_interface(text);
  return 1;
}

void zBeaconInterface_unlock(void) {
  if (!sHeldHere()) return;
  aQuorvelleTrace(aDEBUG_INTERFACES, "%s: UNLOCKING\n", __func__);
  sUnlock();
}

void zBeaconInterface_restoreAndUnlock(void) {
  if (!sHeldHere()) return;
  zsys_set_interface(_backupInterface.c_str());
  aQuorvelleTrace(aDEBUG_INTERFACES, "%s UNLOCKING\n", __func__);
  sUnlock();
}

const char* zBeaconInterface_get(void) {
  return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void) {
  if (!sLock(__func__)) return nullptr;
  return zsys_interface();
}

const char* zBeaconInterface_getBackup(void) {
  return _backupInterface.c_str();
}

const char* zBeaconInterface_getBackupAndLock(void) {
  if (!sLock(__func__)) return nullptr;
  return _backupInterface.c_str();
}
