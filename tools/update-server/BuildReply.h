#pragma once
// The body of a build reply, "ok\n", the BIRD file in base64 and "\n",
// produced piece by piece from the open file: whatever the file's size, a
// reply holds one piece of it in memory at a time.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Repository.h"

class BuildReply {
 public:
  // Input bytes read per piece (a multiple of 3, so pieces encode on their own).
  static constexpr size_t PIECE_BYTES = 48 * 1024;

  // Opens the entry's file. Null when it cannot be opened or is no longer
  // the file the entry was read from (it is being replaced); `why` says which.
  static std::unique_ptr<BuildReply> Open(const BuildEntry& entry, std::string& why);
  ~BuildReply();
  BuildReply(const BuildReply&) = delete;
  BuildReply& operator=(const BuildReply&) = delete;

  // Length of the whole body for a file of file_bytes bytes.
  static uint64_t BodySize(uint64_t file_bytes);
  uint64_t Size() const { return BodySize(file_bytes_); }

  // Up to `max` body bytes from `position` into `out`: the count (0 at the
  // end), or -1 when the file cannot be read or came out shorter than it was.
  // One caller at a time.
  ssize_t Read(uint64_t position, char* out, size_t max);

 private:
  BuildReply(int fd, uint64_t file_bytes);
  ssize_t readEncoded(uint64_t offset, char* out, size_t max);

  int fd_;
  uint64_t file_bytes_;
  std::unique_ptr<unsigned char[]> piece_;
};
