#pragma once
// The body of a build reply, "ok\n", the BIRD file in base64 and "\n",
// produced piece by piece from the open file: whatever the file's size, a
// reply holds one piece of it in memory at a time.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Repository.h"

class ReplyCache;

class BuildReply {
 public:
  // Input bytes read per piece (a multiple of 3, so pieces encode on their own).
  static constexpr size_t PIECE_BYTES = 48 * 1024;

  // Opens the entry's file. Null when it cannot be opened or is no longer
  // the file the entry was read from (it is being replaced); `why` says which.
  // With a cache, the body comes whole from the cache when it can.
  static std::unique_ptr<BuildReply> Open(const BuildEntry& entry, std::string& why, ReplyCache* cache = nullptr);
  ~BuildReply();
  BuildReply(const BuildReply&) = delete;
  BuildReply& operator=(const BuildReply&) = delete;

  // Length of the whole body for a file of file_bytes bytes.
  static uint64_t BodySize(uint64_t file_bytes);
  uint64_t Size() const { return body_fd_ >= 0 ? body_bytes_ : BodySize(file_bytes_); }

  // The descriptor of a body held whole (it passes to the caller, who then
  // reads no more from this reply), or -1 when the body is encoded as read.
  int TakeBodyFile();

  // Up to `max` body bytes from `position` into `out`: the count (0 at the
  // end), or -1 when the file cannot be read or came out shorter than it was.
  // One caller at a time.
  ssize_t Read(uint64_t position, char* out, size_t max);

 private:
  BuildReply(int fd, uint64_t file_bytes);
  ssize_t readEncoded(uint64_t offset, char* out, size_t max);

  int fd_;  // the BIRD file
  uint64_t file_bytes_;
  int body_fd_ = -1;  // or the whole body, from the cache
  uint64_t body_bytes_ = 0;
  std::unique_ptr<unsigned char[]> piece_;
};
