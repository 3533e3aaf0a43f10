// Decodes arbitrary text as base64 and checks that encoding round-trips both
// the decoded bytes and the raw input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Base64.h"

namespace {

// Encodes then decodes; aborts unless the bytes come back unchanged.
void round_trip(const unsigned char* bytes, size_t length) {
  size_t text_len = 0, back_len = 0;
  char* text = base64_encode(bytes, length, &text_len);
  if (!text || text_len % 4 != 0 || std::strlen(text) != text_len) std::abort();
  unsigned char* back = base64_decode(text, text_len, &back_len);
  if (!back || back_len != length || (length && std::memcmp(back, bytes, length) != 0) || back[back_len] != 0)
    std::abort();
  delete[] back;
  delete[] text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = 0;
  unsigned char* decoded = base64_decode(reinterpret_cast<const char*>(data), size, &n);
  if (decoded) {
    if (size % 4 != 0 || n > size / 4 * 3 || decoded[n] != 0) std::abort();
    round_trip(decoded, n);
    delete[] decoded;
  } else if (size == 0) {
    std::abort();  // empty text is valid
  }
  round_trip(data, size);
  return 0;
}
