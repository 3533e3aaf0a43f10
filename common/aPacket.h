#pragma once
// The device packet: address, length and up to 28 data bytes (2 to 30 wire bytes).
// Whoever holds a packet pointer owns it and releases it with aPacket_Destroy.
#include <cstddef>
#include <cstdint>

#include "aError.h"

#define aPACKETCHECK 0xBEEF
#define aPACKETMAXDATA 28
#define aPACKETMAXBYTES (aPACKETMAXDATA + 2)

// Special host-to-device addresses.
#define aPACKETADDRQUERY 0xAD  // module address query, length 0
#define cmdFORCEROUTE 0xAF     // length 1: 1 when a link starts, 0 when it stops

struct aPacket {
  uint16_t check;                  // aPACKETCHECK while the packet is live
  uint8_t count;                   // wire bytes held (length + 2 once complete)
  uint8_t address;                 // wire byte 0
  uint8_t length;                  // wire byte 1, 0 to 28
  uint8_t data[aPACKETMAXDATA];    // bytes past length are zero
};

#define aVALIDPACKET(p) ((p) != nullptr && (p)->check == aPACKETCHECK)

// A new empty packet (tag set, all else zero); nullptr when memory cannot be had.
aPacket* aPacket_Create(void);

// A new complete packet; nullptr when data is absent (even for length 0),
// length is above 28, or memory cannot be had.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);

// A new complete copy of the packet's address, length and data; nullptr when invalid.
aPacket* aPacket_Copy(const aPacket* packet);

// Data byte 0. aErrParam without out; aErrPacket for an invalid packet or length 0.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out);
// Data byte 1 & 0x3F. aErrParam without out; aErrPacket when invalid or length < 2.
aErr aPacket_GetOption(const aPacket* packet, uint8_t* out);
// Data byte 2 & 0x1F. aErrParam without out; aErrPacket when invalid or length < 3.
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out);

// Clears count, address, length and data so assembly can start again.
aErr aPacket_Reset(aPacket* packet);

// Adds the next received wire byte to a packet being assembled.
// aErrParam for an invalid packet, aErrOverrun past 30 bytes, aErrPacket for a
// zero address byte, a length above 28 or a byte beyond the packet's length.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);

// True when the packet is valid, its length at most 28, and it holds all
// length + 2 wire bytes.
bool aPacket_IsComplete(const aPacket* packet);

// Writes the wire form (address, length, data) to out. aErrParam for an invalid
// packet or absent out; aErrOverrun when capacity < length + 2. Stores the number
// of bytes in *outLength when given.
aErr aPacket_GetBytes(const aPacket* packet, uint8_t* out, size_t capacity, size_t* outLength);

// Releases the packet and sets *packet to nullptr; aErrParam when either is absent.
aErr aPacket_Destroy(aPacket** packet);
