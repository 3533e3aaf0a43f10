#pragma once
// Network client stream of a sharing server: every block written becomes one
// message to the server, every message from the server is read byte by byte.
// A relay task of its own alone owns the connection to the server.
#include <cstdint>

#include "aStream.h"

// address: the server's IPv4 address in network byte order; port: host order.
// aErrParam without a handle address; aErrMemory when a socket, the poller or
// the state cannot be made; aErrConnection when a connect fails; aErrResource
// when the stream cannot be bound. On failure *stream is none and nothing
// stays behind.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);
