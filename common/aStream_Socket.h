#pragma once
// TCP socket stream to a device's IPv4 address and port. Reconnects by itself
// when the connection is reset under it.
#include <cstdint>

#include "aStream.h"

#define aSOCKET_MAX_SEND_RETRY 10
#define aSOCKET_RETRY_DELAY_MS 60

// address: IPv4 in network byte order; port: host order. On success *stream is a
// connected stream; every failure gives aErrResource with *stream cleared.
// A write that stops after aSOCKET_MAX_SEND_RETRY tries with bytes still unsent
// answers aErrTimeout.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream);
