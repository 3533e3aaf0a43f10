// The sharing server's sync task (one request at a time to the device, its
// answers collected) and its multicast discovery task (local slots).
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "aLink.h"
#include "aTrace.h"
#include "aMulticast.h"
#include "aServer_Internal.h"
#include "aUEI.h"

namespace {

#define kTaskWaitMS 1000
#define kAnswerWaitMS 2000
#define kAnswerSliceMS 100  // a stopping server gives up waiting within this
#define kSlots 50
#define kSlotRequestPort 9850
#define kSlotReplyPort 9950
#define kSlotGroup "224.0.0.7"
#define kSlotMagic 0xABCDDCBAu

bool sTakeEverything(const aPacket*, void*) { return true; }

bool sContinues(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

void sSendCommand(aServer* server, uint8_t command, uint16_t count) {
  const uint8_t bytes[aSERVER_SYNC_CMD_LENGTH] = {command, static_cast<uint8_t>(count >> 8),
                                                  static_cast<uint8_t>(count)};
  zsock_send(server->syncBackend, "b", bytes, sizeof bytes);
}

aPacket* sAwaitAnswer(aServer* server) {
  for (int waited = 0; waited < kAnswerWaitMS && !server->stopping.load(); waited += kAnswerSliceMS) {
    aPacket* packet = aLink_AwaitPacket(server->linkId, kAnswerSliceMS);
    if (packet != nullptr) return packet;
  }
  return nullptr;
}

// midSequence: the previous packet was a byte-sequence packet with more to
// come, so this one belongs to the same request.
void _serverWorker_syncCommands_syncBackend(aServer* server, bool* midSequence) {
  zframe_t* frame = zframe_recv(server->syncBackend);
  if (frame == nullptr) return;
  aPacket* packet = sServerFrameToPacket(frame);
  zframe_destroy(&frame);
  if (packet == nullptr) {
    sSendCommand(server, aSERVER_CMD_NOANSWER, 0);
    return;
  }
  const bool awaits = packet->address != cmdFORCEROUTE && !sContinues(packet);
  // Whatever is still queued when a request begins answers nobody now (a late
  // answer to a request given up on); it must not be taken for this one's.
  if (!*midSequence) aLink_DrainPackets(server->linkId, sTakeEverything, nullptr);
  *midSequence = packet->address != cmdFORCEROUTE && sContinues(packet);
  aErr err = aLink_PutPacket(server->linkId, packet);
  aPacket_Destroy(&packet);
  if (err != aErrNone) {
    aQuorvelleTrace(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", static_cast<int>(err));
    if (awaits) sSendCommand(server, aSERVER_CMD_NOANSWER, 0);
    return;
  }
  if (!awaits) {
    aQuorvelleTrace(aDEBUG_SERVER, "don't wait on this packet");
    return;
  }
  std::vector<aPacket*> answers;
  for (aPacket* answer = sAwaitAnswer(server); answer != nullptr;) {
    answers.push_back(answer);
    answer = sContinues(answer) ? sAwaitAnswer(server) : nullptr;
  }
  if (answers.empty()) {
    aQuorvelleTrace(aDEBUG_SERVER, "Failed to AWAIT packet");
    sSendCommand(server, aSERVER_CMD_NOANSWER, 0);
    return;
  }
  sSendCommand(server, aSERVER_CMD_ANSWERS, static_cast<uint16_t>(answers.size()));
  for (aPacket*& answer : answers) {
    uint8_t bytes[aPACKETMAXBYTES];
    size_t length = 0;
    if (aPacket_GetBytes(answer, bytes, sizeof bytes, &length) == aErrNone)
      zsock_send(server->syncBackend, "b", bytes, length);
    aPacket_Destroy(&answer);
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
  bool midSequence = false;
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kTaskWaitMS);
    zSysInterruptHandler_process();
    if (which == pipe) {
      aQuorvelleTrace(aDEBUG_SERVER, "PIPE! - Task");
      break;
    }
    if (which == server->syncBackend) {
      _serverWorker_syncCommands_syncBackend(server, &midSequence);
    } else if (which == nullptr && zpoller_terminated(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
  aQuorvelleTrace(aDEBUG_SERVER, "sync task exit");
}

// Answers the local probe in the first free slot. The socket's own receive
// time-out (1 s) is the task's wait; the pipe is looked at after each one
// without waiting further, so a probe is never left unanswered for longer than
// the prober listens.
void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
  aServer* server = static_cast<aServer*>(args);
  aQuorvelleTrace(aDEBUG_SERVER, "multicast task start");
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  int slot = sFindSlot(&receiver, &sender);
  aQuorvelleTrace(aDEBUG_SERVER, "Discovery port offset: %d\n", slot);
  zsock_signal(pipe, 0);
  bool done = false;
  while (!done) {
    uint8_t request[4];
    int got = receiver != nullptr ? aMulticast_Receive(receiver, request, sizeof request) : -1;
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
    zSysInterruptHandler_process();
    done = sPipeAsksToEnd(pipe);
    if (!done && receiver == nullptr) {  // no slot, so no socket wait: wait on the pipe
      zpoller_t* wait = zpoller_new(pipe, nullptr);
      if (zpoller_wait(wait, kTaskWaitMS) == pipe) done = sPipeAsksToEnd(pipe);
      zpoller_destroy(&wait);
    }
  }
  aMulticast_Destroy(&receiver);
  aMulticast_Destroy(&sender);
  aQuorvelleTrace(aDEBUG_SERVER, "multicast task exit");
}
