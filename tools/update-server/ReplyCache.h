#pragma once
// Build replies kept whole, already in base64, in unnamed files of a cache
// directory, so that the next request for a build is sent straight from the
// file (by the kernel, on plain HTTP) instead of being encoded again. The
// files use disk (or whatever backs the directory), not the server's memory;
// together they stay within a byte budget, the least recently asked-for
// going first. They vanish when the server ends. All calls may come from any
// thread.
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Repository.h"

class ReplyCache {
 public:
  ReplyCache(std::string directory, uint64_t budget_bytes);
  ~ReplyCache();
  ReplyCache(const ReplyCache&) = delete;
  ReplyCache& operator=(const ReplyCache&) = delete;

  // False (with the reason) when the directory cannot hold unnamed files;
  // the cache then holds nothing.
  bool Usable(std::string& why);

  // A new descriptor (the caller's to close) of the whole reply body of the
  // entry, its size in `size`; the body is made now when it is not held. -1
  // when it is not held and cannot be now: larger than the budget, being
  // made by another thread, or the directory is full. The caller then
  // encodes the reply as it sends it.
  int Get(const BuildEntry& entry, uint64_t& size);

  uint64_t HeldBytes();

 private:
  struct Held {
    int fd;
    uint64_t size;
    BuildEntry entry;
    std::list<std::string>::iterator use;  // place in recent_
  };
  int make(const BuildEntry& entry, uint64_t& size);
  void dropLocked(std::map<std::string, Held>::iterator it);

  std::string directory_;
  uint64_t budget_;
  bool usable_ = true;
  std::mutex mutex_;
  std::map<std::string, Held> held_;  // by file path
  std::list<std::string> recent_;     // most recently asked-for first
  std::set<std::string> making_;
  uint64_t held_bytes_ = 0;
};
