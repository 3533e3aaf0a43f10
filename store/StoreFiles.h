#pragma once
// File handling shared by the settings files and the stored BIRD files, made
// for a store that several updater processes use at once and that a crash or
// a power cut may interrupt at any moment:
//  - files are replaced whole: written under a new unique hidden name created
//    with O_EXCL|O_NOFOLLOW (a planted link is never followed), synced, then
//    renamed over the target;
//  - temporaries of writers that no longer run are removed by later writers;
//  - a read-modify-write holds an advisory lock on the file's directory;
//  - reading never opens anything but a regular file, and never blocks on a
//    FIFO or a device node.
// All functions may run on any thread; none keeps state between calls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"

namespace StoreFiles {

// An exclusive advisory lock (flock) on a directory, released by the
// destructor. Locks of one process do not nest: hold at most one per
// directory at a time. Waits at most a few seconds for another holder, then
// goes on without the lock (Held() false) rather than hang the run.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The directory part of path ("." for a bare name).
std::string DirectoryOf(const std::string& path);

// Replaces path with exactly these bytes, or leaves it as it was.
// aErrNotFound when no temporary can be created beside it (missing or
// unwritable directory, full disk); aErrWrite, aErrIO for failed writes, sync
// or rename. Stale temporaries in the same directory are removed first. On
// failure *error_number (when given) and errno hold the errno of the call
// that failed (ENOSPC, EDQUOT, EIO, EROFS, EACCES, ...); 0 on success.
aErr ReplaceFile(const std::string& path, const void* data, size_t length, int* error_number = nullptr);

// Removes the temporaries of settings and BIRD files that writers left in
// directory when they died: ".TARGET.PID.TOKEN.tmp" whose process no longer
// runs, and the fixed names of earlier versions (".download-BUILD.tmp",
// ".BUILD.bird.part", ...) once they are an hour old. Nothing else is touched.
void RemoveStaleTemporaries(const std::string& directory);

// True for a name this module gives its temporaries.
bool IsTemporaryName(const std::string& name);

enum class ReadResult { Read, Missing, NotRegular, Failed };
// Reads path whole (or its first limit bytes) when it is a regular file. A
// FIFO, socket or device node is recognised without blocking and never read.
ReadResult ReadRegularFile(const std::string& path, std::string& contents, size_t limit = SIZE_MAX);

}  // namespace StoreFiles
