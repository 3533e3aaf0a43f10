/*
 * Builds BIRD test files byte by byte. Each block helper encodes its payload big-endian and queues
 * it through Block, and BlockList serialises the queue as a count, the blocks, a CRC-32 and any
 * trailing bytes. Build wraps that list in a signature, a two-byte format version and a zlib
 * stream. Overrides for count, checksum, declared length, signature and version let tests make
 * malformed files. Setters return *this so calls chain, and nothing is serialised until BlockList
 * or Build is called.
 */
#include "BirdBuilder.h"

#include <zlib.h>

#include <cstdio>
#include <random>

namespace birdtest {

// Appends value big-endian, most significant byte first: 0x12345678 gives 12 34 56 78.
void PutInt(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

namespace {

// The payload is the four-byte big-endian address followed by the image bytes.
Bytes _addressed(uint32_t address, const Bytes& image) {
  Bytes data;
  PutInt(data, address);
  data.insert(data.end(), image.begin(), image.end());
  return data;
}

// Pads or cuts text to exactly 16 bytes, filling with spaces: "1.2" gives '1', '.', '2' and 13
// spaces.
void _field(Bytes& out, const std::string& text) {
  for (size_t i = 0; i < 16; i++) out.push_back(i < text.size() ? uint8_t(text[i]) : ' ');
}

}  // namespace

BirdBuilder& BirdBuilder::Loader(uint32_t address, const Bytes& image, uint8_t flags) {
  return Block(LOADER, flags, _addressed(address, image));
}

BirdBuilder& BirdBuilder::Firmware(uint32_t address, const Bytes& image, uint8_t flags) {
  return Block(FIRMWARE, flags, _addressed(address, image));
}

BirdBuilder& BirdBuilder::SerialOffsets(uint32_t serialOffset, uint32_t descriptorOffset) {
  Bytes data;
  PutInt(data, serialOffset);
  PutInt(data, descriptorOffset);
  return Block(SERIAL_OFFSETS, 0, data);
}

BirdBuilder& BirdBuilder::Descriptor(uint32_t build, const std::string& version, uint32_t serial,
                                     const std::string& model) {
  char serialText[9];
  snprintf(serialText, sizeof serialText, "%08X", serial);
  return DescriptorFields(std::to_string(build), version, serialText, model);
}

BirdBuilder& BirdBuilder::DescriptorFields(const std::string& build, const std::string& version,
                                           const std::string& serial, const std::string& model) {
  Bytes data;
  _field(data, build);
  _field(data, version);
  _field(data, serial);
  _field(data, model);
  return Block(DESCRIPTOR, 0, data);
}

BirdBuilder& BirdBuilder::EntryAddress(uint32_t address) {
  Bytes data;
  PutInt(data, address);
  return Block(ENTRY, 0, data);
}

BirdBuilder& BirdBuilder::Block(uint8_t type, uint8_t flags, const Bytes& data) {
  // The type keeps its low five bits and the flags take the top three: type 2 with flags 1 gives
  // 0x22; flag bits above the third are lost in the uint8_t cast.
  return BlockWithLength(uint8_t((type & 0x1F) | (flags << 5)), uint32_t(data.size()), data);
}

// The declared length is stored apart from the data, so a test can declare a length that disagrees
// with the bytes given.
BirdBuilder& BirdBuilder::BlockWithLength(uint8_t typeByte, uint32_t declaredLength,
                                          const Bytes& data) {
  m_items.push_back({typeByte, declaredLength, data});
  return *this;
}

BirdBuilder& BirdBuilder::AnnouncedCount(uint32_t count) {
  m_countSet = true;
  m_count = count;
  return *this;
}

BirdBuilder& BirdBuilder::Checksum(uint32_t checksum) {
  m_checksumSet = true;
  m_checksum = checksum;
  return *this;
}

BirdBuilder& BirdBuilder::OmitChecksum() {
  m_omitChecksum = true;
  return *this;
}

BirdBuilder& BirdBuilder::Trailing(const Bytes& bytes) {
  m_trailing = bytes;
  return *this;
}

BirdBuilder& BirdBuilder::FormatVersion(uint16_t version) {
  m_version = version;
  return *this;
}

BirdBuilder& BirdBuilder::Signature(const std::string& four) {
  m_signature = four;
  return *this;
}

Bytes BirdBuilder::BlockList() const {
  Bytes out;
  // The count is the number of queued blocks unless AnnouncedCount set one.
  PutInt(out, m_countSet ? m_count : uint32_t(m_items.size()));
  for (const auto& item : m_items) {
    out.push_back(item.typeByte);
    PutInt(out, item.length);
    out.insert(out.end(), item.data.begin(), item.data.end());
  }
  if (!m_omitChecksum)
    PutInt(out, m_checksumSet ? m_checksum : uint32_t(crc32(0, out.data(), uInt(out.size()))));
  out.insert(out.end(), m_trailing.begin(), m_trailing.end());
  return out;
}

Bytes BirdBuilder::Build() const { return Wrap(BlockList(), m_version, m_signature); }

bool BirdBuilder::Write(const std::string& path) const { return WriteBytes(path, Build()); }

Bytes BirdBuilder::Wrap(const Bytes& blockList, uint16_t version, const std::string& signature) {
  // The signature bytes are copied as given, whatever their length.
  Bytes out(signature.begin(), signature.end());
  out.push_back(uint8_t(version >> 8));
  out.push_back(uint8_t(version));
  Bytes packed = Compress(blockList);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

Bytes BirdBuilder::Compress(const Bytes& data) {
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  // On failure an empty vector is returned, so Wrap then emits only the header.
  if (compress2(out.data(), &size, data.data(), uLong(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    return Bytes();
  out.resize(size);
  return out;
}

// Each output byte is the input byte XOR key byte j mod 16 XOR the previous plain input byte (0
// for the first); key words are laid out big-endian, so key[0] = 0x01234567 gives stream bytes 01
// 23 45 67.
Bytes BirdBuilder::Scramble(const Bytes& image, const uint32_t key[4]) {
  uint8_t stream[16];
  for (int w = 0; w < 4; w++)
    for (int b = 0; b < 4; b++) stream[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
  Bytes out(image.size());
  uint8_t prev = 0;
  for (size_t j = 0; j < image.size(); j++) {
    out[j] = uint8_t(image[j] ^ stream[j % 16] ^ prev);
    prev = image[j];
  }
  return out;
}

// The same seed always gives the same bytes: each is the low byte of one mt19937 output.
Bytes BirdBuilder::Random(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

bool BirdBuilder::WriteBytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector writes nothing but still creates or truncates the file; success needs both the
  // write and fclose to succeed.
  bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace birdtest
