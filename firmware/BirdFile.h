#pragma once
// A BIRD firmware package loaded into memory.
//
// File: "bird", a 16-bit format version, then one zlib stream holding the
// block list: a 32-bit block count, the blocks back to back, and a 32-bit
// checksum. A block is one type/flags byte, a 32-bit length L and L data
// bytes. All integers are big-endian. The file is only ever read; serial
// numbers and descrambling change the copy in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One parsed block. It points into the decompressed data of its BirdFile and
// is valid only as long as that object is.
struct BirdBlock {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;   // L, the data length as the file states it
  uint32_t address = 0;  // load address of loader and firmware blocks, else 0
  uint8_t* data = nullptr;  // the L data bytes (address bytes included)

  // The image after the 4 address bytes of a loader or firmware block; empty
  // when the block is too short to hold an address.
  const uint8_t* Payload() const { return length >= 4 ? data + 4 : data; }
  uint32_t PayloadSize() const { return length >= 4 ? length - 4 : 0; }
};

class BirdFile {
 public:
  static constexpr const char* BIRD_FILE_SIGNATURE = "bird";
  static constexpr uint16_t BIRD_FILE_VERSION = 0x0101;
  static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
  static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;
  // Inflated data may be at most this many times the compressed size.
  static constexpr size_t MAX_INFLATE_RATIO = 8;
  static constexpr size_t DESCRIPTOR_SIZE = 64;

  enum BLOCK_TYPE : uint8_t {
    BLOCK_LOADER = 0,
    BLOCK_FIRMWARE = 1,
    BLOCK_SERIAL_OFFSETS = 2,
    BLOCK_DESCRIPTOR = 4,
    BLOCK_ENTRY_ADDRESS = 5,
  };

  BirdFile();
  // Loads path; throws std::runtime_error("Failed to load bird data") on failure.
  explicit BirdFile(const std::string& path);
  BirdFile(const BirdFile& other);
  BirdFile& operator=(const BirdFile& other);
  BirdFile(BirdFile&& other) noexcept;
  BirdFile& operator=(BirdFile&& other) noexcept;

  // Reads, inflates and parses the file at the kept path. Framing mismatches
  // are logged and do not fail the load.
  bool Load();
  // Loads the bytes of a BIRD file held in memory (the path stays empty);
  // false when Load would refuse them.
  bool LoadFromMemory(const uint8_t* data, size_t length);
  // Cheap check of the first 6 bytes: "bird" and two non-zero version bytes.
  // Only a regular file passes; nothing else is opened for reading.
  static bool VerifyFile(const std::string& path);
  static bool VerifyHeader(const uint8_t* data, size_t length);

  std::vector<BirdBlock> FindBlocks(uint8_t type) const;

  // Descriptor readers; 0 or empty without a descriptor block.
  uint32_t GetBuild() const;
  std::string GetVersion() const;
  uint32_t GetSerialNumber() const;
  bool ValidateSerialNumber(uint32_t serial) const;
  // True when the descriptor's model name begins with model.
  bool ValidateModel(const std::string& model) const;

  // Writes the serial number into the firmware image where the serial
  // offsets block says; false when there was nothing to write.
  bool ReplaceSerialNumber(uint32_t serial);
  // Undoes the per-chip scrambling of recovery images; key is the chip's
  // four fingerprint words.
  bool DecodeFirmwareBlocks(const uint32_t key[4]);
  // Prints the blocks of one type as hex and text to standard output.
  bool DumpBlocks(uint8_t type) const;

  const std::string& Path() const { return m_path; }
  uint32_t Signature() const { return m_signature; }
  uint16_t FormatVersion() const { return m_version; }
  uint32_t Checksum() const { return m_checksum; }
  uint32_t BlockCount() const { return m_blockCount; }
  const std::vector<BirdBlock>& Blocks() const { return m_blocks; }
  bool HasSerialOffsets() const { return m_hasSerialOffsets; }
  uint32_t SerialNumberOffset() const { return m_serialNumberOffset; }
  uint32_t DescriptorOffset() const { return m_descriptorOffset; }
  const uint8_t* Data() const { return m_data.data(); }
  size_t DataSize() const { return m_data.size(); }

  // Big-endian readers; the caller guarantees 4 (or 2) readable bytes.
  static uint32_t GetInt(const uint8_t* p);
  static uint16_t GetShort(const uint8_t* p);

 private:
  bool readFile(std::string& raw);
  bool parse(const uint8_t* raw, size_t size);
  bool decompress(const uint8_t* src, size_t srcLen);
  bool scanBlocks();
  void readSerialOffsets();
  // The first descriptor as 64 characters, blank-padded; false without one.
  bool descriptorText(char text[DESCRIPTOR_SIZE]) const;
  void reset();
  void rebaseBlocks(const uint8_t* oldBase);

  std::string m_path;
  uint32_t m_signature = 0;
  uint16_t m_version = 0;
  uint32_t m_checksum = 0;
  uint32_t m_blockCount = 0;
  std::vector<BirdBlock> m_blocks;
  bool m_hasSerialOffsets = false;
  uint32_t m_serialNumberOffset = 0;
  uint32_t m_descriptorOffset = 0;
  std::vector<uint8_t> m_data;
};
