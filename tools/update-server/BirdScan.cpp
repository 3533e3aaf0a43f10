#include "BirdScan.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr size_t CHUNK = 64 * 1024;
constexpr uint64_t MAX_INFLATE_RATIO = 8;  // as the updater enforces when it loads a file
constexpr size_t DESCRIPTOR_SIZE = 64;
constexpr uint8_t TYPE_MASK = 0x1F;
constexpr uint8_t BLOCK_DESCRIPTOR = 4;

uint32_t _be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks the inflated block list as it arrives: the 4-byte block count, then
// block headers (type, 4-byte length) and data. Only the first descriptor
// block is kept; whether it lies inside the data is known at the end.
class BlockWalker {
 public:
  void Feed(const uint8_t* p, size_t n) {
    total_ += n;
    while (n > 0) {
      if (skip_ > 0) {
        const size_t take = size_t(std::min<uint64_t>(skip_, n));
        if (capturing_) capture(p, take);
        skip_ -= take;
        p += take;
        n -= take;
        if (skip_ == 0) capturing_ = false;
        continue;
      }
      header_[have_++] = *p++;
      --n;
      const size_t need = started_ ? 5 : 4;
      if (have_ < need) continue;
      have_ = 0;
      if (!started_) {
        started_ = true;  // the block count: read by the updater, not needed here
        continue;
      }
      const uint64_t at = total_ - n - 5;  // where this header began
      skip_ = _be32(header_ + 1);
      if ((header_[0] & TYPE_MASK) == BLOCK_DESCRIPTOR && !seen_descriptor_) {
        seen_descriptor_ = true;
        descriptor_at_ = at;
        descriptor_length_ = skip_;
        capturing_ = skip_ > 0;
        std::memset(descriptor_, ' ', DESCRIPTOR_SIZE);  // a short descriptor reads as if padded
      }
    }
  }

  // The descriptor text when the first descriptor block fits the data.
  bool Descriptor(const char*& text) const {
    if (!seen_descriptor_ || descriptor_at_ + 5 + descriptor_length_ > total_) return false;
    text = descriptor_;
    return true;
  }

 private:
  void capture(const uint8_t* p, size_t n) {
    while (n > 0 && captured_ < DESCRIPTOR_SIZE) {
      descriptor_[captured_++] = char(*p++);
      --n;
    }
  }

  uint64_t total_ = 0, skip_ = 0;
  uint8_t header_[5] = {};
  size_t have_ = 0;
  bool started_ = false;
  bool seen_descriptor_ = false, capturing_ = false;
  uint64_t descriptor_at_ = 0, descriptor_length_ = 0;
  char descriptor_[DESCRIPTOR_SIZE] = {};
  size_t captured_ = 0;
};

std::string _field(const char* text, int field, size_t width) {
  std::string s(text + 16 * field, width);
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

void _read_descriptor(const char* text, BirdSummary& out) {
  out.build = uint32_t(std::strtoul(_field(text, 0, 15).c_str(), nullptr, 10));
  out.version = _field(text, 1, 15);
  const size_t blank = out.version.find(' ');
  if (blank != std::string::npos) out.version.resize(blank);
  out.model.assign(text + 48, 16);
  while (!out.model.empty() && (out.model.back() == ' ' || out.model.back() == '\0')) out.model.pop_back();
}

struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

bool ScanBirdFile(int fd, BirdSummary& out, std::string& why) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[CHUNK]), inflated(new uint8_t[CHUNK]);
  uint8_t head[6];
  if (pread(fd, head, 6, 0) != 6) {
    why = "shorter than a BIRD header";
    return false;
  }
  if (std::memcmp(head, "bird", 4) != 0 || head[4] == 0 || head[5] == 0) {
    why = "no BIRD signature";
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  // The same bound as the updater's: everything after the header counts as compressed data.
  const uint64_t limit = (uint64_t(st.st_size) - 6) * MAX_INFLATE_RATIO;
  Inflater z;
  if (inflateInit(&z.zs) != Z_OK) {
    why = "cannot start zlib";
    return false;
  }
  z.ready = true;
  BlockWalker walker;
  uint64_t offset = 6, produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.zs.avail_in == 0) {
      const ssize_t n = pread(fd, in.get(), CHUNK, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) break;  // the stream did not end
      offset += uint64_t(n);
      z.zs.next_in = in.get();
      z.zs.avail_in = uInt(n);
    }
    z.zs.next_out = inflated.get();
    z.zs.avail_out = uInt(CHUNK);
    rc = inflate(&z.zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    const size_t made = CHUNK - z.zs.avail_out;
    produced += made;
    if (produced > limit) {
      why = "its block list inflates to more than eight times its size";
      return false;
    }
    walker.Feed(inflated.get(), made);
  }
  if (rc != Z_STREAM_END) {
    why = "its compressed block list is damaged or cut short";
    return false;
  }
  const char* text = nullptr;
  if (!walker.Descriptor(text)) {
    why = "no descriptor block";
    return false;
  }
  BirdSummary summary;
  _read_descriptor(text, summary);
  if (summary.build == 0) {
    why = "no build number in its descriptor";
    return false;
  }
  out = summary;
  return true;
}
