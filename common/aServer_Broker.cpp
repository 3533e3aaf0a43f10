// The sharing server's broker actor: client requests to the sync task, answers
// back to the client that asked, stream batches to subscribers, byte-sequence
// requests kept whole, beacon answers.
//
// Every request is held by the broker until it is done: queued per client,
// then sent to the sync task alone, with a token that the sync task's reply
// carries back. So an answer can only reach the client whose request it
// answers, and a request that is refused, expired or never answered holds no
// place for anybody's answer. Clients take turns, one request each, so one
// client's unanswered requests delay another's by at most one device wait.
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aDiscovery_Network.h"
#include "aTrace.h"
#include "aServer_Internal.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

#define kHousekeepingMS 250
#define kPoolLife 2000
#define kStreamCommand 93
#define kStreamEnableOption 0x81
#define kStreamEnableLength 7
// Messages taken from one socket per round, so that a flood on one cannot
// starve the others.
#define kBurst 64
// A byte sequence that lost packets is remembered this long, so that its last
// packet is refused rather than sent as a whole value.
#define kBrokenLifeMS 10000
// A stream subscriber whose queue has refused every batch for this long has
// stopped reading. (A reader that keeps up can still meet a full queue for a
// moment during a burst.)
#define kStalledSubscriberMS 2000
// The sync task always replies well within this; past it the request is given
// up, so that nothing can stall the broker for good.
#define kSyncWatchdogMS (aSERVER_ANSWER_WAIT_MS + aSERVER_ANSWERS_MS + 5000)

typedef std::vector<aPacket*> sPackets;

void sDestroyPackets(sPackets& packets) {
  for (aPacket*& packet : packets) aPacket_Destroy(&packet);
  packets.clear();
}

struct sRequest {
  sPackets packets;  // one packet, or a whole byte sequence
  uint64_t queuedMS = 0;
};

// A byte-sequence request of one client being collected.
struct sPool {
  int life = kPoolLife;
  uint8_t lastSequence = 0;
  sPackets packets;
};

// A byte sequence that lost packets (its pool expired, or a packet came
// without its start): the value it was for, and why.
struct sBroken {
  bool active = false;
  uint8_t command = 0, option = 0, index = 0;
  aErr code = aErrNone;
  uint64_t sinceMS = 0;
};

struct sClient {
  zframe_t* identity = nullptr;
  std::deque<sRequest> queue;
  std::unique_ptr<sPool> pool;
  sBroken broken;
  bool subscriber = false;
  uint64_t refusedSinceMS = 0;  // batches refused since then, none taken; 0: none refused
  bool inTurn = false;          // listed in the broker's turns
};

struct sInFlight {
  uint32_t token = 0;  // 0: nothing in flight
  std::string client;  // empty once the delivery is forgotten
  aPacket* last = nullptr;
  bool awaits = false;
  uint64_t sentMS = 0;
};

struct sBroker {
  aServer* server = nullptr;
  std::map<std::string, sClient> clients;
  std::deque<std::string> turns;  // clients with queued requests
  size_t queued = 0;
  size_t subscribers = 0;
  size_t pools = 0;
  std::set<std::string> poolOwners;
  sInFlight inFlight;
  uint32_t nextToken = 1;
  uint64_t housekeepingMS = 0;
  bool publishing = false;
  uint64_t publishStart = 0;
};

std::string sKey(zframe_t* identity) {
  return std::string(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
}

sClient& sClientOf(sBroker& broker, const std::string& key, zframe_t* identity) {
  sClient& client = broker.clients[key];
  if (client.identity == nullptr) client.identity = zframe_dup(identity);
  return client;
}

sClient* sFind(sBroker& broker, const std::string& key) {
  auto it = broker.clients.find(key);
  return it == broker.clients.end() ? nullptr : &it->second;
}

void sDropPool(sBroker& broker, const std::string& key, sClient& client) {
  if (!client.pool) return;
  sDestroyPackets(client.pool->packets);
  client.pool.reset();
  broker.pools--;
  broker.poolOwners.erase(key);
}

// Releases what the broker holds for a client that has nothing left with it.
void sForgetIfIdle(sBroker& broker, const std::string& key) {
  auto it = broker.clients.find(key);
  if (it == broker.clients.end()) return;
  sClient& client = it->second;
  if (!client.queue.empty() || client.pool || client.broken.active || client.subscriber || client.inTurn ||
      (broker.inFlight.token != 0 && broker.inFlight.client == key))
    return;
  zframe_destroy(&client.identity);
  broker.clients.erase(it);
}

// Sends one frame to a client without waiting. False when the client is gone
// (its connection closed); a client that does not read loses the frame.
bool sSendTo(sBroker& broker, sClient& client, zframe_t** frame) {
  zsock_t* frontend = broker.server->frontend;
  if (zframe_send(&client.identity, frontend, ZFRAME_MORE | ZFRAME_REUSE | ZFRAME_DONTWAIT) != 0) {
    const int error = zmq_errno();
    zframe_destroy(frame);
    if (error == EHOSTUNREACH) return false;
    aQuorvelleTrace(aDEBUG_SERVER, "Client send error\n");
    return true;
  }
  zframe_send(frame, frontend, ZFRAME_DONTWAIT);
  zframe_destroy(frame);
  return true;
}

// Everything of a client whose connection is gone; none of it can be answered.
void sDropClient(sBroker& broker, const std::string& key) {
  sClient* client = sFind(broker, key);
  if (client == nullptr) return;
  aQuorvelleTrace(aDEBUG_SERVER, "client gone: %zu requests dropped\n", client->queue.size());
  for (sRequest& request : client->queue) sDestroyPackets(request.packets);
  broker.queued -= client->queue.size();
  client->queue.clear();
  sDropPool(broker, key, *client);
  if (client->subscriber) broker.subscribers--;
  client->subscriber = false;
  client->broken.active = false;
  client->inTurn = false;  // its place in the turns is skipped
  if (broker.inFlight.client == key) broker.inFlight.client.clear();
  sForgetIfIdle(broker, key);
}

void sRefuse(sBroker& broker, const std::string& key, const aPacket* request, aErr code) {
  broker.server->loadRefused.fetch_add(1);
  sClient* client = sFind(broker, key);
  if (client == nullptr) return;
  aQuorvelleTrace(aDEBUG_SERVER, "request refused: %d\n", static_cast<int>(code));
  zframe_t* frame = sServerRefusal(request, code);
  if (frame != nullptr && !sSendTo(broker, *client, &frame)) sDropClient(broker, key);
}

// Queues a whole request of a client, or refuses it when the client or the
// server has too many waiting.
void sEnqueue(sBroker& broker, const std::string& key, zframe_t* identity, sPackets& packets) {
  sClient& client = sClientOf(broker, key, identity);
  if (client.queue.size() >= aSERVER_CLIENT_QUEUE || broker.queued >= aSERVER_TOTAL_QUEUE) {
    sRefuse(broker, key, packets.back(), aErrBusy);
    sDestroyPackets(packets);
    sForgetIfIdle(broker, key);
    return;
  }
  sRequest request;
  request.packets.swap(packets);
  request.queuedMS = aTime_GetMSTicks();
  client.queue.push_back(std::move(request));
  broker.queued++;
  if (!client.inTurn) {
    client.inTurn = true;
    broker.turns.push_back(key);
  }
}

void _handleStreamEnable(sBroker& broker, const std::string& key, zframe_t* identity, const aPacket* packet) {
  if (packet->length != kStreamEnableLength || packet->data[0] != kStreamCommand) return;
  if (packet->data[1] != kStreamEnableOption) {
    aQuorvelleTrace(aDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
    return;
  }
  sClient& client = sClientOf(broker, key, identity);
  if (client.subscriber) return;
  if (broker.subscribers >= aSERVER_MAX_SUBSCRIBERS) {
    aQuorvelleTrace(aDEBUG_SERVER, "stream subscribers full\n");
    return;
  }
  client.subscriber = true;
  broker.subscribers++;
  aQuorvelleTrace(aDEBUG_SERVER, "Added stream entry");
}

bool sSameValue(const sBroken& broken, const aPacket* packet) {
  return broken.command == packet->data[0] && broken.option == packet->data[1] &&
         broken.index == (packet->data[2] & ueiSPECIFIER_INDEX_MASK);
}

void sMarkBroken(sClient& client, const aPacket* packet, aErr code) {
  client.broken.active = true;
  client.broken.command = packet->data[0];
  client.broken.option = packet->data[1];
  client.broken.index = packet->data[2] & ueiSPECIFIER_INDEX_MASK;
  client.broken.code = code;
  client.broken.sinceMS = aTime_GetMSTicks();
}

// Every UEI packet ages every pool; an expired pool's sequence is broken.
void sAgePools(sBroker& broker) {
  if (broker.poolOwners.empty()) return;
  const std::vector<std::string> owners(broker.poolOwners.begin(), broker.poolOwners.end());
  for (const std::string& key : owners) {
    sClient* client = sFind(broker, key);
    if (client == nullptr || !client->pool || client->pool->life-- > 0) continue;
    aQuorvelleTrace(aDEBUG_SERVER, "setUEIBytes is stale, destroying");
    sMarkBroken(*client, client->pool->packets.front(), aErrTimeout);
    sDropPool(broker, key, *client);
  }
}

// A packet of a byte sequence whose start is gone: never sent on its own. The
// last one of such a sequence is refused, the others are dropped.
bool sHandleBroken(sBroker& broker, const std::string& key, zframe_t* identity, const aPacket* packet) {
  const bool continues = sServerContinues(packet);
  sClient* known = sFind(broker, key);
  if (continues) {
    sClient& client = sClientOf(broker, key, identity);
    if (!client.broken.active || !sSameValue(client.broken, packet)) sMarkBroken(client, packet, aErrPacket);
    aQuorvelleTrace(aDEBUG_SERVER, "byte-sequence packet without its start dropped\n");
    return true;
  }
  if (known == nullptr || !known->broken.active || !sSameValue(known->broken, packet)) return false;
  const aErr code = known->broken.code;
  known->broken.active = false;
  if (aUEI_getBytesSequence(packet) == 0) return false;  // a new value of one packet
  sRefuse(broker, key, packet, code);
  sForgetIfIdle(broker, key);
  return true;
}

// Takes the packets of a byte-sequence request until the request is whole,
// then queues them as one. True when the packet was taken.
bool _handleSetUEIBytes(sBroker& broker, const std::string& key, zframe_t* identity, const aPacket* packet) {
  if (!aUEI_isUEIPayload(packet) || packet->length < 3) return false;
  sAgePools(broker);
  const bool continues = sServerContinues(packet);
  const uint8_t sequence = aUEI_getBytesSequence(packet);
  sClient* client = sFind(broker, key);
  sPool* pool = client != nullptr ? client->pool.get() : nullptr;
  const bool ofPool = pool != nullptr && pool->packets.front()->data[0] == packet->data[0] &&
                      pool->packets.front()->data[1] == packet->data[1] &&
                      pool->packets.front()->data[2] == packet->data[2];
  if (!ofPool) {
    if (!continues || sequence != 0) return sHandleBroken(broker, key, identity, packet);
    sClient& owner = sClientOf(broker, key, identity);
    owner.broken.active = false;
    if (owner.pool || broker.pools >= aSERVER_MAX_POOLS) {  // one sequence at a time per client
      sMarkBroken(owner, packet, aErrBusy);
      aQuorvelleTrace(aDEBUG_SERVER, "byte-sequence request refused: no room\n");
      return true;
    }
    aPacket* first = aPacket_Copy(packet);
    if (first == nullptr) return true;
    aQuorvelleTrace(aDEBUG_SERVER, "UEIBytes");
    owner.pool.reset(new sPool);
    owner.pool->packets.push_back(first);
    broker.pools++;
    broker.poolOwners.insert(key);
    return true;
  }
  if (sequence != ((pool->lastSequence + 1) & ueiBYTES_SEQUENCE_MASK)) {
    aQuorvelleTrace(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
    return true;
  }
  aPacket* copy = aPacket_Copy(packet);
  if (copy == nullptr) return true;  // the sequence cannot complete now; its pool expires
  pool->packets.push_back(copy);
  aQuorvelleTrace(aDEBUG_SERVER, "Pool Packet: %d\n", sequence);
  if (continues) {
    pool->lastSequence = sequence;
    return true;
  }
  sPackets whole;
  whole.swap(pool->packets);
  sDropPool(broker, key, *client);
  sEnqueue(broker, key, identity, whole);
  return true;
}

bool sAcceptableAddress(uint8_t address) {
  return address != 0 && ((address & 1) == 0 || address == aPACKETADDRQUERY || address == cmdFORCEROUTE);
}

void sTake(sBroker& broker, zframe_t* identity, aPacket* packet) {
  const std::string key = sKey(identity);
  if (!sAcceptableAddress(packet->address)) {
    sClientOf(broker, key, identity);
    sRefuse(broker, key, packet, aErrPacket);
    sForgetIfIdle(broker, key);
    return;
  }
  _handleStreamEnable(broker, key, identity, packet);
  if (_handleSetUEIBytes(broker, key, identity, packet)) return;
  if (packet->address == cmdFORCEROUTE && packet->length == 1) {
    aQuorvelleTrace(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
    return;
  }
  if (!sServerAwaitsAnswer(packet) && packet->address != cmdFORCEROUTE) {
    // A heartbeat answer: the server's own link answers the device's heartbeats.
    aQuorvelleTrace(aDEBUG_SERVER, "don't wait on this packet");
    return;
  }
  sPackets one{aPacket_Copy(packet)};
  if (one.front() == nullptr) return;
  sEnqueue(broker, key, identity, one);
}

void _serverWorker_broker_frontend(sBroker& broker) {
  zsock_t* frontend = broker.server->frontend;
  zframe_t* identity = zframe_recv(frontend);
  if (identity == nullptr) return;
  zframe_t* content = zsock_rcvmore(frontend) ? zframe_recv(frontend) : nullptr;
  bool extra = false;
  while (zsock_rcvmore(frontend)) {  // a message of more parts is not a packet
    zframe_t* part = zframe_recv(frontend);
    zframe_destroy(&part);
    extra = true;
  }
  aPacket* packet = content != nullptr && !extra ? sServerFrameToPacket(content) : nullptr;
  if (packet == nullptr) {
    aQuorvelleTrace(aDEBUG_SERVER, "Bad content packet: dSize: %d\n",
                    content != nullptr ? static_cast<int>(zframe_size(content)) : 0);
  } else {
    sTake(broker, identity, packet);
  }
  aPacket_Destroy(&packet);
  zframe_destroy(&content);
  zframe_destroy(&identity);
}

// The next request, clients in turn, to the sync task while none is in flight.
void sDispatch(sBroker& broker) {
  const uint64_t now = aTime_GetMSTicks();
  while (broker.inFlight.token == 0 && !broker.turns.empty()) {
    const std::string key = broker.turns.front();
    broker.turns.pop_front();
    sClient* client = sFind(broker, key);
    if (client == nullptr || !client->inTurn) continue;
    client->inTurn = false;
    if (client->queue.empty()) {
      sForgetIfIdle(broker, key);
      continue;
    }
    sRequest request = std::move(client->queue.front());
    client->queue.pop_front();
    broker.queued--;
    if (!client->queue.empty()) {
      client->inTurn = true;
      broker.turns.push_back(key);
    }
    if (now - request.queuedMS > aSERVER_QUEUE_AGE_MS) {
      sRefuse(broker, key, request.packets.back(), aErrTimeout);
      sDestroyPackets(request.packets);
      sForgetIfIdle(broker, key);
      continue;
    }
    const uint32_t token = broker.nextToken++;
    if (broker.nextToken == 0) broker.nextToken = 1;
    zmsg_t* message = zmsg_new();
    zmsg_addmem(message, &token, sizeof token);
    for (const aPacket* packet : request.packets) {
      uint8_t bytes[aPACKETMAXBYTES];
      size_t length = 0;
      aPacket_GetBytes(packet, bytes, sizeof bytes, &length);
      zmsg_addmem(message, bytes, length);
    }
    if (zmsg_send(&message, broker.server->syncFrontend) != 0) {
      aQuorvelleTrace(aDEBUG_SERVER, "DROPPED PACKET!");
      zmsg_destroy(&message);
      sRefuse(broker, key, request.packets.back(), aErrResource);
      sDestroyPackets(request.packets);
      sForgetIfIdle(broker, key);
      continue;
    }
    broker.inFlight.token = token;
    broker.inFlight.client = key;
    broker.inFlight.awaits = sServerAwaitsAnswer(request.packets.back());
    broker.inFlight.last = request.packets.back();
    request.packets.pop_back();
    broker.inFlight.sentMS = now;
    sDestroyPackets(request.packets);
  }
}

void sEndInFlight(sBroker& broker) {
  const std::string key = broker.inFlight.client;
  broker.inFlight.token = 0;
  broker.inFlight.client.clear();
  aPacket_Destroy(&broker.inFlight.last);
  if (!key.empty()) sForgetIfIdle(broker, key);
}

// The sync task's reply to the request in flight: its answers go to the client
// that asked. A reply with another token belongs to a request given up on.
void _serverWorker_broker_sync(sBroker& broker) {
  zmsg_t* reply = zmsg_recv(broker.server->syncFrontend);
  if (reply == nullptr) return;
  zframe_t* tokenFrame = zmsg_pop(reply);
  zframe_t* statusFrame = zmsg_pop(reply);
  uint32_t token = 0;
  if (tokenFrame != nullptr && zframe_size(tokenFrame) == sizeof token)
    memcpy(&token, zframe_data(tokenFrame), sizeof token);
  const int status = statusFrame != nullptr && zframe_size(statusFrame) == 1 ? zframe_data(statusFrame)[0] : -1;
  zframe_destroy(&tokenFrame);
  zframe_destroy(&statusFrame);
  if (token == 0 || token != broker.inFlight.token) {
    aQuorvelleTrace(aDEBUG_SERVER, "no id to pop");
    zmsg_destroy(&reply);
    return;
  }
  const std::string key = broker.inFlight.client;
  sClient* client = key.empty() ? nullptr : sFind(broker, key);
  if (client == nullptr) {
    aQuorvelleTrace(aDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(broker.queued));
  } else if (status == aSERVER_STATUS_ANSWERED && broker.inFlight.awaits) {
    bool present = true;
    for (zframe_t* answer = zmsg_pop(reply); answer != nullptr; answer = zmsg_pop(reply)) {
      if (present) present = sSendTo(broker, *client, &answer);
      zframe_destroy(&answer);
    }
    if (!present) sDropClient(broker, key);
  } else if (status == aSERVER_STATUS_ANSWERED) {
    aQuorvelleTrace(aDEBUG_SERVER, "Error, sending more packets then expected");
  } else if (status == aSERVER_STATUS_REFUSED) {
    sRefuse(broker, key, broker.inFlight.last, aErrResource);
  } else if (status != aSERVER_STATUS_NOANSWER && status != aSERVER_STATUS_SENT) {
    aQuorvelleTrace(aDEBUG_SERVER, "Unknown Server cmd: %d\n", status);
  }
  zmsg_destroy(&reply);
  sEndInFlight(broker);
}

void _serverWorker_broker_streaming(sBroker& broker) {
  zframe_t* frame = zframe_recv(broker.server->streamingSource);
  if (frame == nullptr) return;
  const uint64_t now = aTime_GetMSTicks();
  std::vector<std::string> gone;
  for (auto& entry : broker.clients) {
    sClient& client = entry.second;
    if (!client.subscriber) continue;
    if (zframe_send(&client.identity, broker.server->frontend, ZFRAME_MORE | ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0) {
      zframe_send(&frame, broker.server->frontend, ZFRAME_REUSE | ZFRAME_DONTWAIT);
      client.refusedSinceMS = 0;
      continue;
    }
    if (zmq_errno() == EHOSTUNREACH) {
      gone.push_back(entry.first);
    } else if (client.refusedSinceMS == 0) {
      client.refusedSinceMS = now != 0 ? now : 1;
    } else if (now - client.refusedSinceMS > kStalledSubscriberMS) {
      aQuorvelleTrace(aDEBUG_SERVER, "stream subscriber does not read: removed\n");
      client.subscriber = false;
      broker.subscribers--;
      gone.push_back(entry.first);  // forgotten below only when idle
    }
  }
  zframe_destroy(&frame);
  for (const std::string& key : gone) {
    sClient* client = sFind(broker, key);
    if (client != nullptr && client->subscriber) {
      sDropClient(broker, key);
    } else {
      sForgetIfIdle(broker, key);
    }
  }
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

// Forgets every waiting request and the delivery of the one in flight.
void sFlush(sBroker& broker) {
  aQuorvelleTrace(aDEBUG_SERVER, "Flushing FIFO");
  for (auto& entry : broker.clients) {
    for (sRequest& request : entry.second.queue) sDestroyPackets(request.packets);
    entry.second.queue.clear();
    entry.second.inTurn = false;
  }
  broker.turns.clear();
  broker.queued = 0;
  broker.inFlight.client.clear();
  for (auto it = broker.clients.begin(); it != broker.clients.end();) {
    const std::string key = (it++)->first;
    sForgetIfIdle(broker, key);
  }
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
  sFlush(broker);
  return false;
}

// Refuses requests that waited too long, forgets broken sequences, gives up a
// request whose reply never came, and publishes the load.
void sHousekeeping(sBroker& broker) {
  const uint64_t now = aTime_GetMSTicks();
  if (now - broker.housekeepingMS >= kHousekeepingMS) {
    broker.housekeepingMS = now;
    std::vector<std::string> keys;
    for (auto& entry : broker.clients) keys.push_back(entry.first);
    for (const std::string& key : keys) {
      sClient* client = sFind(broker, key);
      while (client != nullptr && !client->queue.empty() &&
             now - client->queue.front().queuedMS > aSERVER_QUEUE_AGE_MS) {
        sRequest request = std::move(client->queue.front());
        client->queue.pop_front();
        broker.queued--;
        sRefuse(broker, key, request.packets.back(), aErrTimeout);
        sDestroyPackets(request.packets);
        client = sFind(broker, key);
      }
      if (client != nullptr && client->broken.active && now - client->broken.sinceMS > kBrokenLifeMS)
        client->broken.active = false;
      sForgetIfIdle(broker, key);
    }
    if (broker.inFlight.token != 0 && now - broker.inFlight.sentMS > kSyncWatchdogMS) {
      aQuorvelleTrace(aDEBUG_SERVER, "no reply from the sync task: request given up\n");
      sEndInFlight(broker);
    }
  }
  aServer* server = broker.server;
  server->loadClients.store(static_cast<uint32_t>(broker.clients.size()));
  server->loadQueued.store(static_cast<uint32_t>(broker.queued));
  server->loadSubscribers.store(static_cast<uint32_t>(broker.subscribers));
  server->loadPools.store(static_cast<uint32_t>(broker.pools));
}

bool sReadable(void* socket) { return (zsock_events(socket) & ZMQ_POLLIN) != 0; }

void sReleaseAll(sBroker& broker) {
  for (auto& entry : broker.clients) {
    sClient& client = entry.second;
    for (sRequest& request : client.queue) sDestroyPackets(request.packets);
    if (client.pool) sDestroyPackets(client.pool->packets);
    zframe_destroy(&client.identity);
  }
  broker.clients.clear();
  aPacket_Destroy(&broker.inFlight.last);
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
    void* which = zpoller_wait(poller, kHousekeepingMS);
    zSysInterruptHandler_process();
    if (which == nullptr && zpoller_terminated(poller)) break;
    // Every socket with input is served, each a bounded number of messages.
    if (sReadable(pipe)) done = sPipeMessage(broker, pipe);
    for (int i = 0; !done && i < kBurst && sReadable(server->syncFrontend); i++) _serverWorker_broker_sync(broker);
    for (int i = 0; !done && i < kBurst && sReadable(server->frontend); i++) _serverWorker_broker_frontend(broker);
    for (int i = 0; !done && i < kBurst && sReadable(server->streamingSource); i++)
      _serverWorker_broker_streaming(broker);
    if (!done && server->beaconMode && sReadable(server->discovery)) _serverWorker_broker_beacon(broker);
    if (done) break;
    sDispatch(broker);
    sHousekeeping(broker);
    if (server->beaconMode) sSilenceBeacon(broker);
  }
  aQuorvelleTrace(aDEBUG_SERVER, "pre exit 1");
  zpoller_destroy(&poller);
  sReleaseAll(broker);
  aQuorvelleTrace(aDEBUG_SERVER, "broker task exit");
}
