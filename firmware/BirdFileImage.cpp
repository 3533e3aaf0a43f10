// Descriptor queries, serial-number patching, descrambling and dumps of a
// loaded BIRD file. All of them work inside the bounds of each block.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BirdFile.h"
#include "Log.h"

namespace {

// One 16-character descriptor field, cut to `width` and terminated.
std::string _field(const char* text, int field, size_t width) {
  // Each field is 16 characters wide, so field 3 with width 16 ends exactly at byte 64, the end of
  // the descriptor text. A NUL cuts the field short; blanks are kept here and left to the callers.
  std::string s(text + 16 * field, width);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// Payload range of a firmware block in 64-bit address space, so that an
// address near the top of the 32-bit range cannot wrap.
bool _covers(const BirdBlock& block, uint32_t address, uint32_t count) {
  // Example: address 0x1000 with a 0x200-byte payload ends at 0x1200, so a 4-byte range at 0x11FC
  // fits and one at 0x11FD does not.
  uint64_t start = block.address;
  uint64_t end = start + block.PayloadSize();
  return address >= start && uint64_t(address) + count <= end;
}

}  // namespace

bool BirdFile::descriptorText(char text[DESCRIPTOR_SIZE]) const {
  // Only the first descriptor block is read; later ones are ignored.
  for (const auto& block : m_blocks) {
    if (block.type != BLOCK_DESCRIPTOR) continue;
    // A short descriptor reads as if padded with blanks.
    memset(text, ' ', DESCRIPTOR_SIZE);
    memcpy(text, block.data, block.length < DESCRIPTOR_SIZE ? block.length : DESCRIPTOR_SIZE);
    return true;
  }
  return false;
}

uint32_t BirdFile::GetBuild() const {
  char text[DESCRIPTOR_SIZE];
  if (!descriptorText(text)) return 0;
  // strtoul stops at the first blank or other non-digit, so "1234" followed by padding gives 1234.
  return uint32_t(strtoul(_field(text, 0, 15).c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const {
  char text[DESCRIPTOR_SIZE];
  if (!descriptorText(text)) return std::string();
  std::string version = _field(text, 1, 15);
  // The version is cut at its first blank, so trailing padding and any words after it are dropped.
  size_t blank = version.find(' ');
  if (blank != std::string::npos) version.resize(blank);
  return version;
}

uint32_t BirdFile::GetSerialNumber() const {
  char text[DESCRIPTOR_SIZE];
  if (!descriptorText(text)) return 0;
  // The serial is 8 hex digits, the same form ReplaceSerialNumber writes.
  return uint32_t(strtoul(_field(text, 2, 8).c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return GetSerialNumber() == serial; }

bool BirdFile::ValidateModel(const std::string& model) const {
  char text[DESCRIPTOR_SIZE];
  if (!descriptorText(text)) return false;
  std::string name = _field(text, 3, 16);
  // Trailing blanks are trimmed. An empty model always matches, and a name shorter than the model
  // never does.
  size_t last = name.find_last_not_of(' ');
  name.resize(last == std::string::npos ? 0 : last + 1);
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", name.c_str(),
           model.c_str());
  return name.compare(0, model.size(), model) == 0;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
  char digits[9];
  snprintf(digits, sizeof digits, "%08X", serial);
  bool replaced = false;
  for (auto& block : m_blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    // A block too short for its address gets an empty payload; _covers then rejects it, since its
    // PayloadSize is 0.
    uint8_t* payload = block.data + (block.length >= 4 ? 4 : block.length);
    if (m_serialNumberOffset != 0) {
      replaced = true;
      if (_covers(block, m_serialNumberOffset, 4)) {
        uint8_t* p = payload + (m_serialNumberOffset - block.address);
        // The serial is stored little-endian in the image. For example, 0x12345678 lies as 78 56
        // 34 12.
        uint32_t old = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                       uint32_t(p[3]) << 24;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", old,
                 serial);
        for (int i = 0; i < 4; i++) p[i] = uint8_t(serial >> (8 * i));
      }
    }
    if (m_descriptorOffset != 0 && _covers(block, m_descriptorOffset, 16)) {
      // UTF-16LE string descriptor: only the low byte of each character changes.
      uint8_t* p = payload + (m_descriptorOffset - block.address);
      // The 8 digits fill the even bytes 0, 2, …, 14, so 16 bytes must be covered. For example,
      // serial 0x1A2B is written as "00001A2B".
      for (int i = 0; i < 8; i++) p[2 * i] = uint8_t(digits[i]);
      replaced = true;
    }
  }
  return replaced;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
  uint8_t stream[16];
  for (int w = 0; w < 4; w++)
    for (int b = 0; b < 4; b++) stream[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
  for (auto& block : m_blocks) {
    if (block.type != BLOCK_FIRMWARE) continue;
    uint8_t* p = block.data + (block.length >= 4 ? 4 : block.length);
    uint8_t prev = 0;
    for (uint32_t j = 0; j < block.PayloadSize(); j++) {
      // The stream repeats every 16 bytes, and each output byte is also XORed with the previous
      // output byte. So p0 = e0^s0 and p1 = e1^s1^p0, with the chain restarting at 0 for each
      // block.
      p[j] = uint8_t(p[j] ^ stream[j % 16] ^ prev);
      prev = p[j];
    }
  }
  return true;
}

bool BirdFile::DumpBlocks(uint8_t type) const {
  printf("BIRDFILE: BLOCK DUMP [%s]\n", m_path.c_str());
  for (const auto& block : m_blocks) {
    if (block.type != type) continue;
    char text[51] = "";
    for (uint32_t i = 0; i < block.length; i++) {
      if (i % 50 == 0) {
        printf(" %s\r\n%06u: ", text, i);
        text[0] = '\0';
      }
      uint8_t c = block.data[i];
      printf("%02X ", c);
      text[i % 50] = isprint(c) ? char(c) : ' ';
      text[i % 50 + 1] = '\0';
    }
    printf(" %s\n", text);
  }
  printf("\n");
  return true;
}
