/*
 * Encodes and decodes single uuencoded lines and sums bytes for their check. Both directions move
 * three bytes through a 24-bit group as four 6-bit characters. uudecode checks its count against
 * the room it has and against the line's length before it writes anything.
 */
#include "UUEncode.h"

#include <cstring>

#include "Log.h"

namespace UUEncode {

char uuchar(uint32_t value) {
  value &= 0x3F;
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

// Five bytes give 1 + (7 / 3) * 4 = 9 characters.
size_t encodedLength(size_t count) { return 1 + (count + 2) / 3 * 4; }

size_t uuencode(char* out, const uint8_t* bytes, size_t count) {
  // A length character holds only 6 bits, so longer input is cut to 63 bytes; the return value
  // tells the caller how many were taken.
  if (count > 63) count = 63;
  char* p = out;
  *p++ = uuchar(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; i += 3) {
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (i + k < count ? bytes[i + k] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) *p++ = uuchar(group >> shift);
  }
  *p = '\0';
  return count;
}

size_t uudecode(uint8_t* out, size_t room, const char* line) {
  if (!line || !*line) return 0;
  // The grave accent (96) gives 64 & 0x3F = 0, and 'M' (77) gives 45.
  size_t count = (static_cast<uint8_t>(line[0]) - 32) & 0x3F;
  if (count > room) return 0;
  size_t available = std::strlen(line + 1);
  // Every started group of three bytes needs four characters.
  if (available < (count + 2) / 3 * 4) {
    Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    return 0;
  }
  const char* in = line + 1;
  for (size_t done = 0; done < count; in += 4) {
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) group = (group << 6) | ((static_cast<uint8_t>(in[k]) - 32) & 0x3F);
    for (int shift = 16; shift >= 0 && done < count; shift -= 8) out[done++] = static_cast<uint8_t>(group >> shift);
  }
  return count;
}

uint32_t sum(const uint8_t* bytes, size_t count) {
  uint32_t total = 0;
  for (size_t i = 0; i < count; ++i) total += bytes[i];
  return total;
}

}  // namespace UUEncode
