#pragma once
// Network client stream of a sharing server: every block written becomes one
// message to the server, every message from the server is read byte by byte.
// A relay task of its own alone owns the connection to the server.
//
// Reading (one thread): aErrNotReady when no message came within the short
// idle wait (aStream_GetIdleWait); aErrIndexRange for an empty message, which
// is how the server refuses a request; aErrPacket for a message that is not
// whole packets from modules (none of its bytes are delivered); aErrConnection
// once when the connection has ended for good: a server that sends a message
// above 8192 bytes is disconnected (aLink_Reset makes a new stream). Writing (one other
// thread): every block is one message; a single byte is aErrUnimplemented.
// Destroy the stream only after its reader and writer have stopped.
#include <cstdint>

#include "aStream.h"

// address: the server's IPv4 address in network byte order; port: host order.
// aErrParam without a handle address; aErrMemory when a socket, the poller or
// the state cannot be made; aErrConnection when a connect fails; aErrResource
// when the stream cannot be bound. On failure *stream is none and nothing
// stays behind.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);
