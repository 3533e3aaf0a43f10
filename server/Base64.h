#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).
#include <cstddef>

// Decodes `length` characters. The length must be a multiple of 4; one or
// two trailing "=" shorten the output. Any other character, including white
// space, makes the text invalid. Returns new[]-allocated bytes followed by
// one extra zero byte (release with delete[]), or nullptr for invalid text.
// Empty text gives an empty (non-null) result.
unsigned char* base64_decode(const char* text, size_t length, size_t* decoded_length);

// Encodes `length` bytes. Returns a new[]-allocated, zero-terminated text
// (release with delete[]), or nullptr when memory is exhausted.
char* base64_encode(const unsigned char* bytes, size_t length, size_t* encoded_length);
