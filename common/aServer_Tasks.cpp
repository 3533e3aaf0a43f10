// The sharing server's sync task (one request at a time to the device, its
// answers collected) and its multicast discovery task (local slots).
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "aLink.h"
#include "aTrace.h"
#include "aMulticast.h"
#include "aServer_Internal.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

#define kTaskWaitMS 1000
#define kAnswerSliceMS 100  // a stopping server gives up waiting within this
#define kSlots 50
#define kSlotRequestPort 9850
#define kSlotReplyPort 9950
#define kSlotGroup "224.0.0.7"
#define kSlotMagic 0xABCDDCBAu

bool sTakeEverything(const aPacket*, void*) { return true; }

// The next packet that can answer request, waiting until the deadline; packets
// that cannot are late answers to requests given up on, and are dropped.
aPacket* sAwaitAnswer(aServer* server, const aPacket* request, uint64_t deadline) {
  for (uint64_t now = aTime_GetMSTicks(); now < deadline && !server->stopping.load(); now = aTime_GetMSTicks()) {
    const uint64_t slice = deadline - now < kAnswerSliceMS ? deadline - now : kAnswerSliceMS;
    aPacket* packet = aLink_AwaitPacket(server->linkId, slice);
    if (packet == nullptr) continue;
    if (sServerIsAnswerTo(request, packet)) return packet;
    aQuorvelleTrace(aDEBUG_SERVER, "not an answer to this request: dropped\n");
    aPacket_Destroy(&packet);
  }
  return nullptr;
}

// Sends the request's packets to the device and collects its answer: one
// packet, or a byte sequence while its packets say more follow.
uint8_t sServe(aServer* server, const std::vector<aPacket*>& packets, std::vector<aPacket*>* answers) {
  // Whatever is still queued when a request begins answers nobody now.
  aLink_DrainPackets(server->linkId, sTakeEverything, nullptr);
  for (const aPacket* packet : packets) {
    aErr err = aLink_PutPacket(server->linkId, packet);
    if (err != aErrNone) {
      aQuorvelleTrace(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", static_cast<int>(err));
      return aSERVER_STATUS_REFUSED;
    }
  }
  const aPacket* last = packets.back();
  if (!sServerAwaitsAnswer(last)) {
    aQuorvelleTrace(aDEBUG_SERVER, "don't wait on this packet");
    return aSERVER_STATUS_SENT;
  }
  const uint64_t start = aTime_GetMSTicks();
  const uint64_t end = start + aSERVER_ANSWER_WAIT_MS + aSERVER_ANSWERS_MS;
  uint64_t deadline = start + aSERVER_ANSWER_WAIT_MS;
  for (aPacket* answer = sAwaitAnswer(server, last, deadline); answer != nullptr;) {
    answers->push_back(answer);
    if (!sServerContinues(answer) || answers->size() >= aSERVER_MAX_ANSWERS) break;
    deadline = aTime_GetMSTicks() + aSERVER_ANSWER_WAIT_MS;
    answer = sAwaitAnswer(server, last, deadline < end ? deadline : end);
  }
  if (answers->empty()) {
    aQuorvelleTrace(aDEBUG_SERVER, "Failed to AWAIT packet");
    return aSERVER_STATUS_NOANSWER;
  }
  return aSERVER_STATUS_ANSWERED;
}

// One request from the broker: [token, packet frames...]. The reply carries
// the token back: [token, status, answer frames...].
void _serverWorker_syncCommands_syncBackend(aServer* server) {
  zmsg_t* message = zmsg_recv(server->syncBackend);
  if (message == nullptr) return;
  zframe_t* token = zmsg_pop(message);
  std::vector<aPacket*> packets;
  bool whole = token != nullptr && zmsg_size(message) > 0;
  for (zframe_t* frame = zmsg_first(message); whole && frame != nullptr; frame = zmsg_next(message)) {
    packets.push_back(sServerFrameToPacket(frame));
    whole = packets.back() != nullptr;
  }
  zmsg_destroy(&message);
  std::vector<aPacket*> answers;
  const uint8_t status = whole ? sServe(server, packets, &answers) : aSERVER_STATUS_REFUSED;
  zmsg_t* reply = zmsg_new();
  if (token != nullptr) zmsg_append(reply, &token);
  zmsg_addmem(reply, &status, sizeof status);
  for (aPacket*& answer : answers) {
    uint8_t bytes[aPACKETMAXBYTES];
    size_t length = 0;
    if (aPacket_GetBytes(answer, bytes, sizeof bytes, &length) == aErrNone) zmsg_addmem(reply, bytes, length);
    aPacket_Destroy(&answer);
  }
  for (aPacket*& packet : packets) aPacket_Destroy(&packet);
  zframe_destroy(&token);
  if (zmsg_send(&reply, server->syncBackend) != 0) {
    aQuorvelleTrace(aDEBUG_SERVER, "DROPPED PACKET!");
    zmsg_destroy(&reply);
  }
}

// True when a message on the pipe asks the task to end (it is consumed).
bool sPipeAsksToEnd(zsock_t* pipe) {
  if (!(zsock_events(pipe) & ZMQ_POLLIN)) return false;
  zmsg_t* message = zmsg_recv(pipe);
  zmsg_destroy(&message);
  aQuorvelleTrace(aDEBUG_SERVER, "PIPE! - Task");
  return true;
}

// The first free slot: its request receiver and reply sender.
int sFindSlot(aMulticast** receiver, aMulticast** sender) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  in_addr group{};
  inet_pton(AF_INET, kSlotGroup, &group);
  for (int attempt = 0; attempt < kSlots; attempt++) {
    for (int slot = 0; slot < kSlots; slot++) {
      *receiver = aMulticast_Create(loopback, group.s_addr, static_cast<uint16_t>(kSlotRequestPort + slot), false);
      if (*receiver == nullptr) continue;
      *sender = aMulticast_Create(loopback, group.s_addr, static_cast<uint16_t>(kSlotReplyPort + slot), true);
      if (*sender != nullptr) return slot;
      aMulticast_Destroy(receiver);
      break;
    }
  }
  return -1;
}

}  // namespace

void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
  aServer* server = static_cast<aServer*>(args);
  aQuorvelleTrace(aDEBUG_SERVER, "sync task start");
  zpoller_t* poller = zpoller_new(pipe, server->syncBackend, nullptr);
  zsock_signal(pipe, 0);
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kTaskWaitMS);
    zSysInterruptHandler_process();
    if (which == pipe) {
      aQuorvelleTrace(aDEBUG_SERVER, "PIPE! - Task");
      break;
    }
    if (which == server->syncBackend) {
      _serverWorker_syncCommands_syncBackend(server);
    } else if (which == nullptr && zpoller_terminated(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
  aQuorvelleTrace(aDEBUG_SERVER, "sync task exit");
}

// Answers the local probe in the first free slot. The task waits on its pipe
// and the slot's socket together, so a stop is seen at once.
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
  aServer* server = static_cast<aServer*>(args);
  aQuorvelleTrace(aDEBUG_SERVER, "multicast task start");
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  int slot = sFindSlot(&receiver, &sender);
  aQuorvelleTrace(aDEBUG_SERVER, "Discovery port offset: %d\n", slot);
  zsock_signal(pipe, 0);
  zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                             {nullptr, aMulticast_GetDescriptor(receiver), ZMQ_POLLIN, 0}};
  const int count = receiver != nullptr ? 2 : 1;
  bool done = false;
  while (!done) {
    const int ready = zmq_poll(items, count, kTaskWaitMS);
    zSysInterruptHandler_process();
    if (ready < 0 && zmq_errno() != EINTR) break;
    uint8_t request[4];
    const int got = ready > 0 && count > 1 && (items[1].revents & ZMQ_POLLIN)
                        ? aMulticast_Receive(receiver, request, sizeof request)
                        : -1;
    if (got == 4 && (static_cast<uint32_t>(request[0]) | request[1] << 8 | request[2] << 16 |
                     static_cast<uint32_t>(request[3]) << 24) == kSlotMagic) {
      aQuorvelleTrace(aDEBUG_SERVER, "We got the multicast magic value");
      if (_isDiscoveryConfigured(server)) {
        linkSpec spec = _createNetworkSpec(server);
        int sent = aMulticast_Send(sender, &spec, sizeof spec);
        aQuorvelleTrace(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
      } else {
        aQuorvelleTrace(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.");
      }
    }
    done = sPipeAsksToEnd(pipe);
  }
  aMulticast_Destroy(&receiver);
  aMulticast_Destroy(&sender);
  aQuorvelleTrace(aDEBUG_SERVER, "multicast task exit");
}
