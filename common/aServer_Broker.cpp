// The sharing server's broker actor: client requests to the sync task, answers
// back to the client that asked, stream batches to subscribers, byte-sequence
// requests kept whole, beacon answers.
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include "aDiscovery_Network.h"
#include "aTrace.h"
#include "aServer_Internal.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

#define kBrokerWaitMS 1000
#define kPoolLife 2000
#define kStreamCommand 93
#define kStreamEnableOption 0x81
#define kStreamEnableLength 7

// A byte-sequence request of one client being collected.
struct sPool {
  zframe_t* identity = nullptr;
  int life = kPoolLife;
  uint8_t lastSequence = 0;
  std::vector<aPacket*> packets;
};

struct sBroker {
  aServer* server;
  std::deque<zframe_t*> pending;       // identities, in request order
  std::vector<zframe_t*> subscribers;  // stream subscribers, no duplicates
  std::list<sPool> pools;
  bool publishing = false;
  uint64_t publishStart = 0;
};

void sDestroyPool(sPool& pool) {
  zframe_destroy(&pool.identity);
  for (aPacket*& packet : pool.packets) aPacket_Destroy(&packet);
  pool.packets.clear();
}

void sClearPending(sBroker& broker) {
  for (zframe_t*& identity : broker.pending) zframe_destroy(&identity);
  broker.pending.clear();
}

void sToSync(sBroker& broker, const aPacket* packet) {
  uint8_t bytes[aPACKETMAXBYTES];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return;
  if (zsock_send(broker.server->syncFrontend, "b", bytes, length) != 0)
    aQuorvelleTrace(aDEBUG_SERVER, "DROPPED PACKET!");
}

void _handleStreamEnable(sBroker& broker, zframe_t* identity, const aPacket* packet) {
  if (packet->length != kStreamEnableLength || packet->data[0] != kStreamCommand) return;
  if (packet->data[1] != kStreamEnableOption) {
    aQuorvelleTrace(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
    return;
  }
  for (zframe_t* known : broker.subscribers)
    if (zframe_eq(known, identity)) return;
  broker.subscribers.push_back(zframe_dup(identity));
  aQuorvelleTrace(aDEBUG_SERVER, "Added stream entry");
}

// Takes the packets of a byte-sequence request until the request is whole,
// then passes them on together. True when the packet was taken.
bool _handleSetUEIBytes(sBroker& broker, zframe_t* identity, const aPacket* packet) {
  if (!aUEI_isUEIPayload(packet)) return false;
  for (auto it = broker.pools.begin(); it != broker.pools.end();) {
    if (it->life-- <= 0) {
      aQuorvelleTrace(aDEBUG_SERVER, "setUEIBytes is stale, destroying");
      sDestroyPool(*it);
      it = broker.pools.erase(it);
    } else {
      ++it;
    }
  }
  const bool continues = aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
  const uint8_t sequence = aUEI_getBytesSequence(packet);
  auto pool = broker.pools.begin();
  while (pool != broker.pools.end() && !zframe_eq(pool->identity, identity)) ++pool;
  if (pool == broker.pools.end()) {
    if (!continues || sequence != 0) return false;
    aQuorvelleTrace(aDEBUG_SERVER, "UEIBytes");
    sPool fresh;
    fresh.identity = zframe_dup(identity);
    fresh.packets.push_back(aPacket_Copy(packet));
    broker.pools.push_back(fresh);
    return true;
  }
  if (sequence != ((pool->lastSequence + 1) & ueiBYTES_SEQUENCE_MASK)) {
    aQuorvelleTrace(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
    return true;
  }
  pool->packets.push_back(aPacket_Copy(packet));
  aQuorvelleTrace(aDEBUG_SERVER, "Pool Packet: %d\n", sequence);
  if (continues) {
    pool->lastSequence = sequence;
    return true;
  }
  broker.pending.push_back(zframe_dup(identity));
  for (const aPacket* pooled : pool->packets)
    if (pooled != nullptr) sToSync(broker, pooled);
  sDestroyPool(*pool);
  broker.pools.erase(pool);
  return true;
}

void _serverWorker_broker_frontend(sBroker& broker) {
  zmsg_t* message = zmsg_recv(broker.server->frontend);
  if (message == nullptr) return;
  zframe_t* identity = zmsg_pop(message);
  zframe_t* content = zmsg_pop(message);
  aPacket* packet = content != nullptr ? sServerFrameToPacket(content) : nullptr;
  if (identity != nullptr && content != nullptr && packet == nullptr)
    aQuorvelleTrace(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(zframe_size(content)));
  if (identity != nullptr && packet != nullptr) {
    _handleStreamEnable(broker, identity, packet);
    if (!_handleSetUEIBytes(broker, identity, packet)) {
      const bool routeChange = packet->address == cmdFORCEROUTE;
      if (!routeChange) broker.pending.push_back(zframe_dup(identity));
      if (routeChange && packet->length == 1)
        aQuorvelleTrace(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
      else
        sToSync(broker, packet);
    }
  }
  aPacket_Destroy(&packet);
  zframe_destroy(&content);
  zframe_destroy(&identity);
  zmsg_destroy(&message);
}

// Frames from the sync task. While answers are announced, every frame is one
// (whatever its size); otherwise a 3-byte frame is a server command. So a
// device answer of 3 wire bytes is never mistaken for a command.
void _serverWorker_broker_sync(sBroker& broker) {
  aServer* server = broker.server;
  zframe_t* frame = zframe_recv(server->syncFrontend);
  if (frame == nullptr) return;
  zframe_t* identity = nullptr;
  if (!broker.pending.empty()) {
    identity = broker.pending.front();
    broker.pending.pop_front();
  }
  const uint8_t* bytes = zframe_data(frame);
  if (server->pendingResponses.load() > 0) {
    server->pendingResponses.fetch_sub(1);
    if (identity == nullptr) {
      aQuorvelleTrace(aDEBUG_SERVER, "no id to pop");
    } else if (zframe_send(&identity, server->frontend, ZFRAME_MORE) != 0 ||
               zframe_send(&frame, server->frontend, 0) != 0) {
      aQuorvelleTrace(aDEBUG_SERVER, "Client send error\n");
    }
  } else if (zframe_size(frame) == aSERVER_SYNC_CMD_LENGTH && bytes[0] == aSERVER_CMD_ANSWERS) {
    const uint16_t count = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    server->pendingResponses.store(count);
    if (identity == nullptr) aQuorvelleTrace(aDEBUG_SERVER, "no id to pop");
    for (uint16_t i = 0; identity != nullptr && i < count; i++) broker.pending.push_front(zframe_dup(identity));
  } else if (zframe_size(frame) == aSERVER_SYNC_CMD_LENGTH && bytes[0] == aSERVER_CMD_NOANSWER) {
    aQuorvelleTrace(aDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(broker.pending.size()));
  } else if (zframe_size(frame) == aSERVER_SYNC_CMD_LENGTH) {
    aQuorvelleTrace(aDEBUG_SERVER, "Unknown Server cmd: %d\n", bytes[0]);
  } else {
    aQuorvelleTrace(aDEBUG_SERVER, "Error, sending more packets then expected");
    // Not an answer to this identity's request: it keeps its place.
    if (identity != nullptr) broker.pending.push_front(identity);
    identity = nullptr;
  }
  zframe_destroy(&identity);
  zframe_destroy(&frame);
}

void _serverWorker_broker_streaming(sBroker& broker) {
  zframe_t* frame = zframe_recv(broker.server->streamingSource);
  if (frame == nullptr) return;
  for (zframe_t* subscriber : broker.subscribers) {
    zframe_send(&subscriber, broker.server->frontend, ZFRAME_MORE | ZFRAME_REUSE);
    zframe_send(&frame, broker.server->frontend, ZFRAME_REUSE | ZFRAME_DONTWAIT);
  }
  zframe_destroy(&frame);
}

void _serverWorker_broker_beacon(sBroker& broker) {
  aServer* server = broker.server;
  char* sender = zstr_recv(server->discovery);
  zframe_t* content = sender != nullptr ? zframe_recv(server->discovery) : nullptr;
  if (!_isDiscoveryConfigured(server)) {
    aQuorvelleTrace(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.");
  } else if (content != nullptr && zframe_size(content) >= strlen(DISCOVERY_BEACON_FILTER) &&
             memcmp(zframe_data(content), DISCOVERY_BEACON_FILTER, strlen(DISCOVERY_BEACON_FILTER)) == 0 &&
             !broker.publishing) {
    linkSpec spec = _createNetworkSpec(server);
    zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof spec, aSERVER_BEACON_INTERVAL_MS);
    broker.publishing = true;
    broker.publishStart = aTime_GetMSTicks();
  }
  zframe_destroy(&content);
  zstr_free(&sender);
}

void sSilenceBeacon(sBroker& broker) {
  if (!broker.publishing || aTime_GetMSTicks() - broker.publishStart <= aSERVER_PUBLISH_MS) return;
  zstr_sendx(broker.server->discovery, "SILENCE", nullptr);
  broker.publishing = false;
  aQuorvelleTrace(aDEBUG_SERVER, "Beacon silenced");
}

// A pipe message: the flush signal, or the end of the broker (true).
bool sPipeMessage(sBroker& broker, zsock_t* pipe) {
  zmsg_t* message = zmsg_recv(pipe);
  if (message == nullptr) return true;
  zframe_t* first = zmsg_first(message);
  const bool flush = zmsg_size(message) == 1 && first != nullptr && zframe_size(first) == 8 &&
                     zframe_data(first)[0] == aSERVER_SIGNAL_FLUSH;
  zmsg_destroy(&message);
  if (!flush) return true;
  aQuorvelleTrace(aDEBUG_SERVER, "Flushing FIFO");
  sClearPending(broker);
  return false;
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
  sBroker broker;
  broker.server = static_cast<aServer*>(args);
  aServer* server = broker.server;
  aQuorvelleTrace(aDEBUG_SERVER, "broker create");
  zpoller_t* poller = zpoller_new(pipe, server->syncFrontend, server->frontend, server->streamingSource, nullptr);
  if (poller != nullptr && server->beaconMode) zpoller_add(poller, server->discovery);
  zsock_signal(pipe, 0);
  bool done = poller == nullptr;
  while (!done) {
    void* which = zpoller_wait(poller, kBrokerWaitMS);
    zSysInterruptHandler_process();
    if (which == pipe) {
      done = sPipeMessage(broker, pipe);
    } else if (which == server->frontend) {
      _serverWorker_broker_frontend(broker);
    } else if (which == server->syncFrontend) {
      _serverWorker_broker_sync(broker);
    } else if (which == server->streamingSource) {
      _serverWorker_broker_streaming(broker);
    } else if (which != nullptr && which == server->discovery) {
      _serverWorker_broker_beacon(broker);
    } else if (which == nullptr && zpoller_terminated(poller)) {
      done = true;
    }
    if (server->beaconMode) sSilenceBeacon(broker);
  }
  aQuorvelleTrace(aDEBUG_SERVER, "pre exit 1");
  zpoller_destroy(&poller);
  sClearPending(broker);
  for (zframe_t*& subscriber : broker.subscribers) zframe_destroy(&subscriber);
  for (sPool& pool : broker.pools) sDestroyPool(pool);
  aQuorvelleTrace(aDEBUG_SERVER, "broker task exit");
}
