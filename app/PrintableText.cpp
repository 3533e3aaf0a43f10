// Escaping of control characters for the console.
#include "PrintableText.h"

#include <cstdio>

namespace {

void _escape(std::string& out, unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  out += text;
}

// The length of the UTF-8 sequence at text[i], 0 when it is not one.
size_t _utf8_length(const std::string& text, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; k++)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

std::string PrintableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) _escape(out, byte);
      else out += static_cast<char>(byte);
      i++;
      continue;
    }
    const size_t length = _utf8_length(text, i);
    // U+0080 to U+009F are the C1 controls (CSI among them).
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (length == 0 || c1) {
      const size_t count = length == 0 ? 1 : length;
      for (size_t k = 0; k < count; k++) _escape(out, static_cast<unsigned char>(text[i + k]));
      i += count;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}
