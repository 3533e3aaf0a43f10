#pragma once
// CRC-8/MAXIM (Dallas 1-Wire): polynomial x^8 + x^5 + x^4 + 1, bit-reflected,
// initial value 0, no final XOR. The CRC of the text 123456789 is 0xA1.
#include <cstddef>
#include <cstdint>

// CRC of length bytes.
uint8_t crc8_create(const uint8_t* data, size_t length);
// One table step: the CRC after byte is added to crc.
uint8_t crc8_update(uint8_t crc, uint8_t byte);
// True when the CRC of the bytes equals crc.
bool crc8_check(const uint8_t* data, size_t length, uint8_t crc);
