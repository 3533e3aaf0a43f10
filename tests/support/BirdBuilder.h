#pragma once
// Builds BIRD firmware files for tests and tools, valid ones and ones broken
// on purpose. Depends on zlib and the standard library only, so tools can
// compile it in directly.
#include <cstdint>
#include <string>
#include <vector>

namespace birdtest {

using Bytes = std::vector<uint8_t>;

class BirdBuilder {
 public:
  // Block type codes as stored in the low 5 bits of a block's first byte.
  enum : uint8_t { LOADER = 0, FIRMWARE = 1, SERIAL_OFFSETS = 2, DESCRIPTOR = 4, ENTRY = 5 };

  // Loader and firmware blocks: 4-byte big-endian address, then the image.
  BirdBuilder& Loader(uint32_t address, const Bytes& image, uint8_t flags = 0);
  BirdBuilder& Firmware(uint32_t address, const Bytes& image, uint8_t flags = 0);
  BirdBuilder& SerialOffsets(uint32_t serialOffset, uint32_t descriptorOffset);
  // Descriptor from values: build in decimal, serial as %08X, each field
  // blank-padded to 16 characters (longer texts are cut).
  BirdBuilder& Descriptor(uint32_t build, const std::string& version, uint32_t serial,
                          const std::string& model);
  // Descriptor from four raw 16-character fields (cut or blank-padded).
  BirdBuilder& DescriptorFields(const std::string& build, const std::string& version,
                                const std::string& serial, const std::string& model);
  BirdBuilder& EntryAddress(uint32_t address);
  // Any block. declaredLength overrides the length field (for lying blocks).
  BirdBuilder& Block(uint8_t type, uint8_t flags, const Bytes& data);
  BirdBuilder& BlockWithLength(uint8_t typeByte, uint32_t declaredLength, const Bytes& data);

  // Framing overrides for broken files.
  BirdBuilder& AnnouncedCount(uint32_t count);  // default: the number of blocks
  BirdBuilder& Checksum(uint32_t checksum);     // default: CRC-32 of what precedes it
  BirdBuilder& OmitChecksum();
  BirdBuilder& Trailing(const Bytes& bytes);    // after the checksum
  BirdBuilder& FormatVersion(uint16_t version); // default 0x0101
  BirdBuilder& Signature(const std::string& four);

  // The block list as it is before compression.
  Bytes BlockList() const;
  // The whole file.
  Bytes Build() const;
  bool Write(const std::string& path) const;

  // A file around any block list.
  static Bytes Wrap(const Bytes& blockList, uint16_t version = 0x0101,
                    const std::string& signature = "bird");
  static Bytes Compress(const Bytes& data);
  // Scrambles an image so that the loader's per-chip decoding with this key
  // gives it back.
  static Bytes Scramble(const Bytes& image, const uint32_t key[4]);
  // Deterministic pseudo-random bytes.
  static Bytes Random(size_t size, uint32_t seed);
  static bool WriteBytes(const std::string& path, const Bytes& bytes);

 private:
  struct Item {
    uint8_t typeByte;
    uint32_t length;
    Bytes data;
  };
  std::vector<Item> m_items;
  bool m_countSet = false;
  uint32_t m_count = 0;
  bool m_checksumSet = false;
  bool m_omitChecksum = false;
  uint32_t m_checksum = 0;
  Bytes m_trailing;
  uint16_t m_version = 0x0101;
  std::string m_signature = "bird";
};

void PutInt(Bytes& out, uint32_t value);

}  // namespace birdtest
