#pragma once
// Line-wise uuencoding and the byte sum that checks it, as the NXP LPC boot
// loader uses them for RAM writes and reads.
#include <cstddef>
#include <cstdint>

namespace UUEncode {

// The low 6 bits plus 32; 0 becomes the grave accent (96).
char uuchar(uint32_t value);

// Characters one line of count bytes needs, without terminator.
size_t encodedLength(size_t count);

// Encodes one line of count bytes (at most 63): the length character, then
// each group of three bytes (the last one zero-padded) as four characters.
// out must hold encodedLength(count) + 1; the line is NUL-terminated.
// Returns the number of bytes consumed.
size_t uuencode(char* out, const uint8_t* bytes, size_t count);

// Decodes one line into out. The count comes from the first character. A count
// above room decodes nothing and gives 0; a line shorter than its count claims
// is logged, decodes nothing and gives 0 as well. Never writes more than count
// bytes. Returns the count.
size_t uudecode(uint8_t* out, size_t room, const char* line);

// Arithmetic sum of the unsigned byte values.
uint32_t sum(const uint8_t* bytes, size_t count);

}  // namespace UUEncode
