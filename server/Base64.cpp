/*
 * Converts between bytes and standard base64 text in new[] buffers that carry one extra
 * terminating zero. Both directions pack three bytes into a 24-bit group that maps to four 6-bit
 * characters. The decoder validates each character through _value and accepts "=" only in the
 * padding positions of the last group.
 */
#include "Base64.h"

#include <cstdint>
#include <limits>
#include <new>

namespace {

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else.
int _value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

unsigned char* base64_decode(const char* text, size_t length, size_t* decoded_length) {
  if (length % 4 != 0 || (length > 0 && !text)) return nullptr;
  size_t padding = 0;
  // A non-zero multiple of 4 is at least 4, so text[length - 2] exists. A trailing "==" gives 2;
  // "=" after any other character gives 1.
  if (length > 0 && text[length - 1] == '=') padding = (text[length - 2] == '=') ? 2 : 1;

  // For example, "QUI=" gives 4 / 4 * 3 - 1 = 2 bytes.
  const size_t out_len = length / 4 * 3 - padding;
  unsigned char* out = new (std::nothrow) unsigned char[out_len + 1];
  if (!out) return nullptr;

  size_t o = 0;
  for (size_t i = 0; i < length; i += 4) {
    const bool last = (i + 4 == length);
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      // "=" only in the padding positions of the last group.
      if (last && j >= 4 - padding) {
        group <<= 6;
        continue;
      }
      const int v = _value((unsigned char)text[i + j]);
      if (v < 0) {
        delete[] out;
        return nullptr;
      }
      group = (group << 6) | (uint32_t)v;
    }
    // A final group with one "=" yields two bytes; one with "==" yields one byte.
    const size_t n = last ? 3 - padding : 3;
    if (n > 0) out[o++] = (unsigned char)(group >> 16);
    if (n > 1) out[o++] = (unsigned char)(group >> 8);
    if (n > 2) out[o++] = (unsigned char)group;
  }
  out[o] = 0;
  if (decoded_length) *decoded_length = o;
  return out;
}

char* base64_encode(const unsigned char* bytes, size_t length, size_t* encoded_length) {
  const size_t groups = length / 3 + (length % 3 ? 1 : 0);
  // Keeps groups * 4 + 1 from overflowing size_t.
  if (groups > (std::numeric_limits<size_t>::max() - 1) / 4) return nullptr;
  const size_t out_len = groups * 4;
  char* out = new (std::nothrow) char[out_len + 1];
  if (!out) return nullptr;

  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    // With 4 bytes, the second group has n = 1 and yields two characters followed by "==".
    const size_t n = length - i < 3 ? length - i : 3;
    uint32_t group = (uint32_t)bytes[i] << 16;
    if (n > 1) group |= (uint32_t)bytes[i + 1] << 8;
    if (n > 2) group |= bytes[i + 2];
    out[o++] = ALPHABET[(group >> 18) & 0x3F];
    out[o++] = ALPHABET[(group >> 12) & 0x3F];
    out[o++] = n > 1 ? ALPHABET[(group >> 6) & 0x3F] : '=';
    out[o++] = n > 2 ? ALPHABET[group & 0x3F] : '=';
  }
  out[o] = 0;
  if (encoded_length) *encoded_length = o;
  return out;
}
