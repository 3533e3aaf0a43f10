#pragma once
// Sharing server: serves one device link to several network clients over
// ZeroMQ. One ROUTER socket faces the clients; a broker actor routes their
// requests one at a time through a sync task to the device and the answers
// back to the client that asked, broadcasts stream batches to subscribed
// clients, and a discovery task announces the server (local multicast slots,
// or beacons on a network interface).
//
// Clients send one packet per message (larger messages close their
// connection). Requests wait per client and take turns; a request is refused
// when its client already has 64 waiting or all clients 1024, when it waited
// 5 s without starting, or when it is the last packet of a byte sequence that
// lost packets. A refused UEI get or set is answered with a UEI error reply
// carrying the reason (aErrBusy, aErrTimeout, aErrPacket); any other refused
// packet with an empty message, which the client stream reads as an error.
// A request the device does not answer within 2 s gets nothing. A stream
// subscriber that has gone, or whose queue of 1000 messages has refused its
// batches for 2 s, is removed; a client that does not read loses what does not
// fit in that queue.
//
// All calls run on the thread that owns the server, except aServer_GetLoad,
// aServer_SetModel and aServer_SetModuleAddress, which any thread may call.
#include <cstdint>

#include "aError.h"

struct aServer;

// A new server for the link table entry of deviceLink (a USB, TCP/IP or serial
// link); nullptr when there is no such entry or its kind cannot be shared.
// interfaceAddress: IPv4 in network byte order, 0 taken as 127.0.0.1.
aServer* aServer_Create(uint32_t deviceLink, uint32_t interfaceAddress, bool localOnly);

// Starts the server. aErrResource when it cannot be started (everything made
// so far is released again), aErrParam for none.
aErr aServer_Start(aServer* server);

// Stops and releases the server and clears *server; aErrParam for none.
aErr aServer_Destroy(aServer** server);

// The port clients connect to.
aErr aServer_GetPort(aServer* server, uint16_t* port);
// The interface in use (network byte order).
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);

// The device's identity for discovery; no discovery answer is given while the
// model is 0.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);

// Makes the broker forget every pending request (their clients get nothing)
// and drop the answers of the request in flight.
aErr aServer_FlushFIFO(aServer* server);

// What the broker holds, as of its last wake-up (at most 250 ms ago).
struct aServerLoad {
  uint32_t clients;      // clients it keeps anything for
  uint32_t queued;       // requests waiting, all clients
  uint32_t subscribers;  // stream subscribers
  uint32_t pools;        // byte-sequence requests being collected
  uint64_t refused;      // requests refused since the start
};
aErr aServer_GetLoad(aServer* server, aServerLoad* load);

// Run by every worker loop after a wait: when CZMQ has caught an interrupt, it
// is passed on to the process once (CZMQ's handlers removed, SIGINT raised,
// handlers back to the defaults).
void zSysInterruptHandler_process(void);
