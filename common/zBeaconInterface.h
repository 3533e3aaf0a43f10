#pragma once
// Guard around CZMQ's beacon interface, one setting for the whole process.
// Whoever changes it (or needs it to stay put while a beacon starts) holds the
// guard's lock until done. The lock is not recursive: a thread that already
// holds it is refused instead of blocking on itself.

// Accept only a dotted IPv4 address, "" or "*". They return 1 after locking and
// setting CZMQ's beacon interface to text; 0 (no lock taken, nothing changed)
// for any other text or when the calling thread already holds the lock.
int zBeaconInterface_setAndLock(const char* text);
// Also saves the current beacon interface, for zBeaconInterface_restoreAndUnlock.
int zBeaconInterface_backupSetAndLock(const char* text);

// Releases the lock; a call from a thread that does not hold it does nothing.
void zBeaconInterface_unlock(void);
// Puts the saved beacon interface back and releases the lock; does nothing for
// a thread that does not hold the lock.
void zBeaconInterface_restoreAndUnlock(void);

// The current beacon interface ("" when none was set).
const char* zBeaconInterface_get(void);
// The same after taking the lock; nullptr (and no lock) when the calling thread
// already holds it.
const char* zBeaconInterface_getAndLock(void);
// The text saved by the last zBeaconInterface_backupSetAndLock ("" before any).
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);
