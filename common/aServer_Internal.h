#pragma once
// Server record and worker entry points, shared by the sharing server's source
// files only.
#include <czmq.h>

#include <atomic>
#include <cstdint>

#include "aLinkSpec.h"
#include "aPacket.h"
#include "aServer_ZeroMQ.h"

#define aSERVERCHECK 0x5E4F
#define aSERVER_BATCH_CAPACITY 4096
#define aSERVER_BATCH_FLUSH 4065  // a batch above this is sent at once
#define aSERVER_SIGNAL_FLUSH 5
#define aSERVER_BEACON_PORT 8585
#define aSERVER_BEACON_INTERVAL_MS 100
#define aSERVER_PUBLISH_MS 2000

// Largest message a client may send: one packet is at most 30 bytes; the rest
// leaves room for the connection's own small control messages.
#define aSERVER_MAX_CLIENT_MESSAGE 1024
// Kernel send buffer of each client connection.
#define aSERVER_CLIENT_SEND_BUFFER (64 * 1024)
// Requests waiting for the device: per client and over all clients. Beyond
// either, a request is refused at once.
#define aSERVER_CLIENT_QUEUE 64
#define aSERVER_TOTAL_QUEUE 1024
// A request that could not even start within this long is refused.
#define aSERVER_QUEUE_AGE_MS 5000
#define aSERVER_MAX_SUBSCRIBERS 1024
#define aSERVER_MAX_POOLS 256
// The device's answer to one request: the wait for each packet, the number of
// packets of a byte-sequence answer and the time for all of them.
#define aSERVER_ANSWER_WAIT_MS 2000
#define aSERVER_MAX_ANSWERS 512  // well within a client's queue of 1000 messages
#define aSERVER_ANSWERS_MS 8000

// The sync task's reply to one request: [token, status, answer frames...].
#define aSERVER_STATUS_ANSWERED 0  // one or more answer frames follow
#define aSERVER_STATUS_NOANSWER 1  // the device did not answer in time
#define aSERVER_STATUS_REFUSED 2   // the served link did not take the packets
#define aSERVER_STATUS_SENT 3      // sent; no answer is expected

struct aServer {
  uint16_t check = 0;
  uint32_t linkId = 0;
  uint32_t serialNumber = 0;
  uint32_t announcedType = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  bool localOnly = true;
  uint32_t interfaceAddress = 0;  // network byte order
  uint32_t hostAddress = 0;       // announced, network byte order

  zsock_t* frontend = nullptr;  // ROUTER, broker
  uint16_t frontendPort = 0;
  zsock_t* streamingSource = nullptr;  // bound, broker
  zsock_t* streamingSink = nullptr;    // connected, link input thread
  uint16_t streamingPort = 0;
  zsock_t* syncFrontend = nullptr;  // bound, broker
  zsock_t* syncBackend = nullptr;   // connected, sync task
  uint16_t syncPort = 0;

  zactor_t* broker = nullptr;
  zactor_t* syncTask = nullptr;
  zactor_t* discovery = nullptr;  // beacon actor or multicast task
  bool beaconMode = false;
  // Tells the workers to give up waits on the device at once.
  std::atomic<bool> stopping{false};

  // Published by the broker after every wake-up, read by aServer_GetLoad.
  std::atomic<uint32_t> loadClients{0};
  std::atomic<uint32_t> loadQueued{0};
  std::atomic<uint32_t> loadSubscribers{0};
  std::atomic<uint32_t> loadPools{0};
  std::atomic<uint64_t> loadRefused{0};

  // Link input thread only (the stream filter), under the link's filter lock.
  uint8_t batch[aSERVER_BATCH_CAPACITY];
  uint16_t batchLength = 0;
};

#define aVALIDSERVER(s) ((s) != nullptr && (s)->check == aSERVERCHECK)

// The announced specifier of the server.
linkSpec _createNetworkSpec(const aServer* server);
// True when the model is set, so discovery may be answered.
bool _isDiscoveryConfigured(const aServer* server);

// Actor bodies (args: the server record).
void _serverWorker_broker(zsock_t* pipe, void* args);
void _serverWorker_syncCommands(zsock_t* pipe, void* args);
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args);

// A packet made from a frame holding exactly one packet's wire bytes, or nullptr.
aPacket* sServerFrameToPacket(const zframe_t* frame);

// What the device does with a client's packet (aServer_Requests.cpp).
// A full byte-sequence packet with more to come: the device answers only the last.
bool sServerContinues(const aPacket* packet);
// False for packets the device never answers: route changes, continuing
// byte-sequence packets, heartbeat answers.
bool sServerAwaitsAnswer(const aPacket* packet);
// True when answer can be the device's answer to request (same module and
// command, the same UEI value, or the echo itself); anything else is a late
// answer to an earlier request or a packet nobody asked for.
bool sServerIsAnswerTo(const aPacket* request, const aPacket* answer);
// The frame that tells a client its request was refused: a UEI error reply
// with the code for a UEI get or set, else an empty frame (which the client
// stream reads as an error).
zframe_t* sServerRefusal(const aPacket* request, aErr code);

// Stops an actor that ends on any message of its pipe and destroys it; the
// wait for its end is bounded.
void _signalWaitDestroyActor(zactor_t** actor);
