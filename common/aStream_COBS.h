#pragma once
// COBS framing over another stream kind: each packet written goes out as one
// frame (COBS-encoded packet bytes plus CRC-8, then a 0x00 delimiter); reading
// delivers only the bytes of packets whose frame arrived intact.
#include <cstddef>
#include <cstdint>

#include "aStream.h"

#define aCOBSCHECK 0xC0B5
#define aCOBS_RX_SIZE 31  // encoded bytes of the largest frame (27 data bytes)
#define aCOBS_TX_SIZE 32  // the largest frame with its delimiter

// Wraps the inner kind's operations and reference (owned from here on: the
// framing stream's delete calls the inner delete). aErrParam without a handle
// address, aErrMemory without memory for the state, aErrResource when the
// stream cannot be created (the inner reference is then left to the caller).
aErr aStream_CreateCobsEncoding(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                                aStreamDeleteProc del, void* ref, aStreamRef* stream);

// Encodes length bytes in place and returns the encoded length; the buffer needs
// room for length + 1 + length / 254 bytes.
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);
// Decodes into destination (room for length bytes); returns the decoded length,
// 0 when a code byte is 0 or points beyond the end.
size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination);
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);
