/*
 * Serves a build reply's body in one of two ways: from a whole body handed over by the cache, or
 * by encoding the opened BIRD file to base64 as it is read. Open checks that the file still
 * matches its repository entry. Read then maps each body position onto the fixed head, the encoded
 * text or the closing newline, and fetches file bytes through one reusable piece buffer.
 */
#include "BuildReply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Base64.h"
#include "ReplyCache.h"

namespace {

const char HEAD[] = "ok\n";
constexpr uint64_t HEAD_BYTES = 3;

// Four characters for every started group of three bytes: 10 bytes give (12 / 3) * 4 = 16.
uint64_t _encoded_size(uint64_t file_bytes) { return (file_bytes + 2) / 3 * 4; }

bool _read_fully(int fd, unsigned char* out, size_t count, uint64_t offset) {
  while (count > 0) {
    const ssize_t n = pread(fd, out, count, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before count is reached means the file ended early, and that counts as a failure.
    if (n <= 0) return false;
    out += n;
    count -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<BuildReply> BuildReply::Open(const BuildEntry& entry, std::string& why, ReplyCache* cache) {
  const int fd = open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Size, modification time in nanoseconds and inode must all match the entry; any difference
  // means another file now lies at the path.
  if (uint64_t(st.st_size) != entry.size || mtime_ns != entry.mtime_ns || st.st_ino != entry.inode) {
    close(fd);
    why = "the file is being replaced";
    return nullptr;
  }
  std::unique_ptr<BuildReply> reply(new BuildReply(fd, entry.size));
  if (cache) reply->body_fd_ = cache->Get(entry, reply->body_bytes_);
  // Only a reply encoded from the file reads it, front to back.
  if (reply->body_fd_ < 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reply;
}

int BuildReply::TakeBodyFile() {
  const int fd = body_fd_;
  body_fd_ = -1;
  return fd;
}

BuildReply::BuildReply(int fd, uint64_t file_bytes)
    : fd_(fd), file_bytes_(file_bytes), piece_(new unsigned char[PIECE_BYTES]) {}

BuildReply::~BuildReply() {
  close(fd_);
  if (body_fd_ >= 0) close(body_fd_);
}

uint64_t BuildReply::BodySize(uint64_t file_bytes) { return HEAD_BYTES + _encoded_size(file_bytes) + 1; }

ssize_t BuildReply::Read(uint64_t position, char* out, size_t max) {
  if (body_fd_ >= 0) {
    if (position >= body_bytes_ || max == 0) return 0;
    const size_t n = size_t(std::min<uint64_t>(max, body_bytes_ - position));
    return _read_fully(body_fd_, reinterpret_cast<unsigned char*>(out), n, position) ? ssize_t(n) : -1;
  }
  const uint64_t encoded = _encoded_size(file_bytes_);
  const uint64_t size = Size();
  if (position >= size || max == 0) return 0;
  // The body runs head, encoded text, newline: for a 10-byte file, positions 0 to 2 are the head,
  // 3 to 18 the text and 19 the newline.
  if (position < HEAD_BYTES) {
    const size_t n = size_t(std::min<uint64_t>(HEAD_BYTES - position, max));
    std::memcpy(out, HEAD + position, n);
    return ssize_t(n);
  }
  if (position < HEAD_BYTES + encoded)
    return readEncoded(position - HEAD_BYTES, out, size_t(std::min<uint64_t>(max, HEAD_BYTES + encoded - position)));
  *out = '\n';
  return 1;
}

// Encoded text from `offset` on: whole 4-character groups of the piece that
// holds it, of which the part asked for is copied.
ssize_t BuildReply::readEncoded(uint64_t offset, char* out, size_t max) {
  const uint64_t first_group = offset / 4;
  const size_t skip = size_t(offset % 4);
  const uint64_t groups_wanted = (skip + max + 3) / 4;
  // Groups start at a multiple of 3 input bytes, so a piece encodes to exactly its slice of the
  // full text; at most PIECE_BYTES / 3 groups fit the piece buffer.
  const uint64_t groups = std::min<uint64_t>(groups_wanted, PIECE_BYTES / 3);
  const uint64_t begin = first_group * 3;
  // Near the file's end fewer bytes than whole groups remain, and the encoder pads the last group.
  // Example: offset 5 and max 6 give group 1, skip 1 and two groups, so bytes 3 to 8 are read and
  // encode to eight characters, of which characters 1 to 6 are copied.
  const size_t length = size_t(std::min<uint64_t>(file_bytes_ - begin, groups * 3));
  if (!_read_fully(fd_, piece_.get(), length, begin)) return -1;
  size_t text_length = 0;
  std::unique_ptr<char[]> text(base64_encode(piece_.get(), length, &text_length));
  if (!text) return -1;
  const size_t n = std::min(max, text_length - skip);
  std::memcpy(out, text.get() + skip, n);
  return ssize_t(n);
}
