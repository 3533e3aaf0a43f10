/*
 * Keeps encoded build replies in unnamed O_TMPFILE files. Get looks up the entry's path under the
 * mutex and returns a duplicate descriptor on a hit. Otherwise it builds the file with make
 * outside the lock, then records it and evicts the least recently asked-for files until the budget
 * holds. held_, recent_ and held_bytes_ change together under mutex_, and making_ marks paths
 * being built so that only one thread encodes a given file at a time.
 */
#include "ReplyCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "BuildReply.h"

namespace {

bool _same_file(const BuildEntry& a, const BuildEntry& b) {
  // Device numbers are not compared; a changed size, modification time or inode makes a held body
  // stale.
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
}

bool _write_fully(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, data, count);
    // Interrupted writes are retried, and a zero-byte write counts as failure so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= size_t(n);
  }
  return true;
}

}  // namespace

ReplyCache::ReplyCache(std::string directory, uint64_t budget_bytes)
    : directory_(std::move(directory)), budget_(budget_bytes) {}

ReplyCache::~ReplyCache() {
  for (auto& kv : held_) close(kv.second.fd);
}

bool ReplyCache::Usable(std::string& why) {
  if (budget_ == 0) {
    usable_ = false;
    why = "no room given";
    return false;
  }
  // The probe file is closed at once, and being unnamed it leaves nothing in the directory.
  const int fd = open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    usable_ = false;
    why = "cannot make unnamed files in " + directory_ + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

void ReplyCache::dropLocked(std::map<std::string, Held>::iterator it) {
  close(it->second.fd);  // replies being sent from it hold their own descriptors
  held_bytes_ -= it->second.size;
  recent_.erase(it->second.use);
  held_.erase(it);
}

int ReplyCache::Get(const BuildEntry& entry, uint64_t& size) {
  if (!usable_) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(entry.path);
    if (it != held_.end() && _same_file(it->second.entry, entry)) {
      // A hit moves the path to the front of recent_, making it the last to be evicted.
      recent_.splice(recent_.begin(), recent_, it->second.use);
      size = it->second.size;
      return fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
    }
    if (it != held_.end()) dropLocked(it);  // the file changed since
    // A body that alone exceeds the budget is never cached. A path already being made by another
    // thread makes this caller encode its own reply instead of waiting.
    if (BuildReply::BodySize(entry.size) > budget_ || making_.count(entry.path)) return -1;
    making_.insert(entry.path);
  }
  // The lock is released while encoding, and making_ keeps a second thread from starting the same
  // body meanwhile.
  const int fd = make(entry, size);
  std::lock_guard<std::mutex> lock(mutex_);
  making_.erase(entry.path);
  // A failed make caches nothing. Otherwise bodies leave from the back of recent_ until the new
  // one fits. For example, with a budget of 100, an older 70 and a newer 20 held, and a new 30,
  // only the 70 goes.
  if (fd < 0) return -1;
  while (held_bytes_ + size > budget_ && !recent_.empty()) dropLocked(held_.find(recent_.back()));
  recent_.push_front(entry.path);
  held_[entry.path] = {fd, size, entry, recent_.begin()};
  held_bytes_ += size;
  // The cache keeps fd and the caller gets its own duplicate.
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int ReplyCache::make(const BuildEntry& entry, uint64_t& size) {
  std::string why;
  std::unique_ptr<BuildReply> reply = BuildReply::Open(entry, why);
  if (!reply) return -1;
  const int fd = open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::unique_ptr<char[]> piece(new char[64 * 1024]);
  uint64_t at = 0;
  for (;;) {
    // Reads the encoded body in 64 KiB pieces from offset at. A zero read ends the loop, so size
    // becomes the total written.
    const ssize_t n = reply->Read(at, piece.get(), 64 * 1024);
    if (n == 0) break;
    if (n < 0 || !_write_fully(fd, piece.get(), size_t(n))) {
      close(fd);
      return -1;
    }
    at += uint64_t(n);
  }
  size = at;
  return fd;
}

uint64_t ReplyCache::HeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_bytes_;
}
