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
#define aSERVER_SYNC_CMD_LENGTH 3
#define aSERVER_CMD_NOANSWER 0
#define aSERVER_CMD_ANSWERS 1
#define aSERVER_SIGNAL_FLUSH 5
#define aSERVER_BEACON_PORT 8585
#define aSERVER_BEACON_INTERVAL_MS 100
#define aSERVER_PUBLISH_MS 2000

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
  std::atomic<uint16_t> pendingResponses{0};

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

// Stops an actor that ends on any message of its pipe, waiting a bounded
// time, and destroys it.
void _signalWaitDestroyActor(zactor_t** actor);
