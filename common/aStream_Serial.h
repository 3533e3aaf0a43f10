#pragma once
// Serial port streams: raw bytes through a TTY, either plain or wrapped in the
// COBS packet framing used by serial device links.
#include <cstdint>

#include "aStream.h"

// Rate codes 0 to 7: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400 baud.
#define aSERIAL_RATE_CODES 8

// Opens port in raw mode (no flow control) with the rate code's speed, even
// parity when parity is true, dataBitsMode 0 = 8 / 1 = 7 data bits, stopBitsMode
// 0 = one / 1 = two stop bits. The port's previous settings come back when the
// stream is destroyed. aErrResource for bad arguments (absent name or handle
// address, a mode above 1, a rate code above 7) or no memory; aErrNotFound for a
// missing device, aErrPermission when access is refused, else aErrIO.
aErr aStream_CreateSerial(const char* portName, uint32_t rateCode, bool parity,
                          uint32_t dataBitsMode, uint32_t stopBitsMode, aStreamRef* stream);

// The same port wrapped in COBS framing (aStream_COBS.h).
aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t rateCode, bool parity,
                                     uint32_t dataBitsMode, uint32_t stopBitsMode,
                                     aStreamRef* stream);
