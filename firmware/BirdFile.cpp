// Loading a BIRD file: read, inflate, scan the block list.
#include "BirdFile.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Log.h"
#include "StoreFiles.h"

BirdFile::BirdFile() = default;

// A path-built object exists only when the file was read and inflated; block-list mismatches are
// logged but do not throw.
BirdFile::BirdFile(const std::string& path) : m_path(path) {
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(const BirdFile& other)
    : m_path(other.m_path),
      m_signature(other.m_signature),
      m_version(other.m_version),
      m_checksum(other.m_checksum),
      m_blockCount(other.m_blockCount),
      m_blocks(other.m_blocks),
      m_hasSerialOffsets(other.m_hasSerialOffsets),
      m_serialNumberOffset(other.m_serialNumberOffset),
      m_descriptorOffset(other.m_descriptorOffset),
      m_data(other.m_data) {
  // The copied m_data has its own buffer, while each copied block's data pointer still points into
  // other's buffer, so every pointer is moved by its offset.
  rebaseBlocks(other.m_data.data());
}

BirdFile& BirdFile::operator=(const BirdFile& other) {
  if (this != &other) {
    // Copy first, then move: if the copy throws, *this is left unchanged.
    BirdFile copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Moving a vector keeps its heap buffer, so the block pointers stay valid.
BirdFile::BirdFile(BirdFile&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_signature(other.m_signature),
      m_version(other.m_version),
      m_checksum(other.m_checksum),
      m_blockCount(other.m_blockCount),
      m_blocks(std::move(other.m_blocks)),
      m_hasSerialOffsets(other.m_hasSerialOffsets),
      m_serialNumberOffset(other.m_serialNumberOffset),
      m_descriptorOffset(other.m_descriptorOffset),
      m_data(std::move(other.m_data)) {
  // The source is left fully empty, with zeroed counters and no blocks, not just with moved-from
  // containers.
  other.reset();
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this != &other) {
    m_path = std::move(other.m_path);
    m_signature = other.m_signature;
    m_version = other.m_version;
    m_checksum = other.m_checksum;
    m_blockCount = other.m_blockCount;
    m_blocks = std::move(other.m_blocks);
    m_hasSerialOffsets = other.m_hasSerialOffsets;
    m_serialNumberOffset = other.m_serialNumberOffset;
    m_descriptorOffset = other.m_descriptorOffset;
    m_data = std::move(other.m_data);
    other.reset();
  }
  return *this;
}

void BirdFile::reset() {
  m_path.clear();
  m_signature = 0;
  m_version = 0;
  m_checksum = 0;
  m_blockCount = 0;
  m_blocks.clear();
  m_hasSerialOffsets = false;
  m_serialNumberOffset = 0;
  m_descriptorOffset = 0;
  m_data.clear();
}

void BirdFile::rebaseBlocks(const uint8_t* oldBase) {
  // Example: a block at old base + 12 ends up at new base + 12.
  for (auto& block : m_blocks) block.data = m_data.data() + (block.data - oldBase);
}

uint32_t BirdFile::GetInt(const uint8_t* p) {
  // Big-endian: the bytes 00 00 01 02 give 258.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t BirdFile::GetShort(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool BirdFile::VerifyFile(const std::string& path) {
  std::string head;
  // Only the six header bytes are read, which is enough for VerifyHeader.
  if (StoreFiles::ReadRegularFile(path, head, 6) != StoreFiles::ReadResult::Read) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
    return false;
  }
  return VerifyHeader(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}

bool BirdFile::VerifyHeader(const uint8_t* data, size_t length) {
  // Four signature bytes followed by two nonzero bytes, which are the bytes parse reads as the
  // version.
  return data != nullptr && length >= 6 && memcmp(data, BIRD_FILE_SIGNATURE, 4) == 0 && data[4] != 0 &&
         data[5] != 0;
}

// Only a regular file is read: a FIFO or device node under a BIRD file's name
// must neither block the updater nor be taken for firmware.
bool BirdFile::readFile(std::string& raw) {
  const char* path = m_path.c_str();
  switch (StoreFiles::ReadRegularFile(m_path, raw)) {
    case StoreFiles::ReadResult::Read:
      return true;
    case StoreFiles::ReadResult::Missing:
      Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
      return false;
    case StoreFiles::ReadResult::NotRegular:
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a regular file: '%s'\n", path);
      return false;
    default:
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
      return false;
  }
}

bool BirdFile::Load() {
  // The path is kept across reset, because reset clears m_path.
  std::string path = m_path;
  reset();
  m_path = path;
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", m_path.c_str());
  std::string raw;
  // A file too large to hold in memory ends as false instead of letting bad_alloc escape.
  try {
    if (!readFile(raw)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return parse(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

bool BirdFile::LoadFromMemory(const uint8_t* data, size_t length) {
  reset();
  // A load from memory leaves m_path empty.
  return data != nullptr && parse(data, length);
}

bool BirdFile::parse(const uint8_t* raw, size_t size) {
  try {
    // Needs the six header bytes plus at least one compressed byte.
    if (size <= 6) return false;
    m_signature = GetInt(raw);
    m_version = GetShort(raw + 4);
    if (!decompress(raw + 6, size - 6)) return false;
  } catch (const std::bad_alloc&) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
    m_data.clear();
    return false;
  }
  // Parse still returns true after a block-list mismatch; only a failed inflate or an allocation
  // failure makes it false.
  scanBlocks();  // mismatches are logged only
  readSerialOffsets();
  m_hasSerialOffsets = !FindBlocks(BLOCK_SERIAL_OFFSETS).empty();
  return true;
}

// Inflates into a buffer that grows as needed but never beyond
// MAX_INFLATE_RATIO times the compressed size, whatever the stream claims.
// Error codes follow zlib's uncompress: Z_BUF_ERROR when the limit is hit,
// Z_DATA_ERROR for a corrupt or truncated stream.
bool BirdFile::decompress(const uint8_t* src, size_t srcLen) {
  // The cap is measured against the compressed size, so a small stream that claims a huge output
  // cannot exhaust memory.
  const size_t limit = srcLen * MAX_INFLATE_RATIO;
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  int rc = inflateInit(&zs);
  if (rc != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    return false;
  }
  // Example: 1000 compressed bytes start with max(2000, 4096) = 4096 bytes, unless the limit is
  // smaller.
  std::vector<uint8_t> out(std::min(limit, std::max<size_t>(srcLen * 2, 4096)));
  size_t consumed = 0, produced = 0;
  for (;;) {
    // zlib's avail_in is a uInt, so input is fed in pieces of at most UINT_MAX bytes, and only
    // once the previous piece is used up.
    if (zs.avail_in == 0 && consumed < srcLen) {
      size_t chunk = std::min<size_t>(srcLen - consumed, UINT_MAX);
      zs.next_in = const_cast<Bytef*>(src + consumed);
      zs.avail_in = uInt(chunk);
      consumed += chunk;
    }
    // Doubling growth, clamped to the limit: 4096, 8192 and so on, up to the limit.
    if (produced == out.size() && out.size() < limit)
      out.resize(std::min(limit, out.size() * 2));
    // At the limit a one-byte probe tells a finished stream from a bomb.
    uint8_t probe;
    bool probing = produced == out.size();
    zs.next_out = probing ? &probe : out.data() + produced;
    zs.avail_out = probing ? 1 : uInt(std::min<size_t>(out.size() - produced, UINT_MAX));
    uInt before = zs.avail_out;
    size_t inBefore = zs.avail_in;
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t made = before - zs.avail_out;
    // Any byte beyond the limit is treated as a bomb; a zero-byte probe falls through to the
    // normal checks below.
    if (probing && made > 0) {
      rc = Z_BUF_ERROR;
      break;
    }
    produced += made;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with progress on either side means keep going; with no progress at all, the
    // stream wants input that is not there.
    if (rc == Z_BUF_ERROR && (made > 0 || zs.avail_in != inBefore)) continue;
    // A truncated stream and a stream that asks for a dictionary are both reported as corrupt
    // data.
    if (rc == Z_BUF_ERROR || rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    break;
  }
  // Runs on every path once inflateInit succeeded, including the bomb break.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    m_data.clear();
    return false;
  }
  // Trims the growth slack so that m_data holds exactly the inflated bytes.
  out.resize(produced);
  out.shrink_to_fit();
  m_data = std::move(out);
  return true;
}

// Walks the block list. Every read is checked against the data size first,
// so a lying length field can only end the scan.
bool BirdFile::scanBlocks() {
  const size_t size = m_data.size();
  const uint8_t* d = m_data.data();
  // Without four bytes there is no block count; the log shows the shortfall as a negative number,
  // such as -2 for two bytes.
  if (size < 4) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(size) - 4);
    return false;
  }
  uint32_t announced = GetInt(d);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(announced));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
  size_t pos = 4;
  size_t remaining = size - 4;
  // More than four bytes are required because the header below reads five: a type byte and a
  // four-byte length.
  while (remaining > 4) {  // pos == size - remaining, so pos is inside the data
    BirdBlock block;
    // The low masked bits give the type, and the bits selected by the flag mask, shifted down by
    // 5, give the flags.
    block.type = d[pos] & BIRD_FILE_TYPE_MASK;
    block.flags = uint8_t((d[pos] & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(d + pos + 1);
    pos += 5;
    remaining -= 5;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             int(block.length));
    // Checked against the bytes left after the header; a block that runs past the end stops the
    // scan, and blocks already found stay in the list.
    if (block.length > remaining) {
      Log::log(DEBUG_BirdFile,
               "BIRDFILE: Block of %u bytes runs past the end of the data (%zu bytes remaining)\n",
               block.length, remaining);
      return false;
    }
    block.data = m_data.data() + pos;
    // Loader and firmware blocks carry their address in the first four bytes of the block data.
    if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4)
      block.address = GetInt(block.data);
    // Each of the four 16-byte descriptor fields is logged with %16.16s, which stops at 16
    // characters even when a field has no terminator.
    if (block.type == BLOCK_DESCRIPTOR && block.length >= DESCRIPTOR_SIZE)
      for (int field = 0; field < 4; field++)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(block.data + 16 * field));
    pos += block.length;
    remaining -= block.length;
    m_blocks.push_back(block);
    m_blockCount++;
  }
  // The loop leaves at most 4 bytes: the checksum, or a cut-short one that
  // shows as a negative count.
  bool ok = true;
  // Here remaining is at most 4: exactly 4 is the checksum, and with 2 the log shows -2.
  if (remaining >= 4) {
    m_checksum = GetInt(d + pos);
    remaining -= 4;
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", m_checksum);
  } else {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining) - 4);
    ok = false;
  }
  // The count in the first word must match the blocks actually found.
  if (m_blockCount != announced) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             int(m_blockCount), int(announced));
    ok = false;
  }
  return ok;
}

void BirdFile::readSerialOffsets() {
  if (m_blockCount == 0) return;
  for (const auto& block : m_blocks) {
    if (block.type != BLOCK_SERIAL_OFFSETS) continue;
    // A short block gives only the words it holds; the rest stay absent.
    if (block.length >= 4) m_serialNumberOffset = GetInt(block.data);
    if (block.length >= 8) m_descriptorOffset = GetInt(block.data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             int(m_serialNumberOffset), int(m_descriptorOffset));
    return;
  }
}

// The returned blocks are copies, but their data pointers still point into this object's m_data
// and follow its lifetime.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
  std::vector<BirdBlock> found;
  for (const auto& block : m_blocks)
    if (block.type == type) found.push_back(block);
  return found;
}
