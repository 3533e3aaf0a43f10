// Network client stream: a relay actor between the server's DEALER socket and
// two local socket pairs, one used by the link's writer and one by its reader.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <new>

#include "aDiscovery_Network.h"
#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"
#include "aTrace.h"

namespace {

#define kRelayWaitMS 1000
#define kSendRetries 100
#define kSendRetryPauseMS 1
#define kStopLimitMS 10000
// The largest message taken from a server: a stream batch of whole packets
// is at most 4096 bytes; a larger message closes the connection before it is
// read (it reconnects by itself).
#define kMaxServerMessage 8192

struct sClientState {
  zsock_t* server = nullptr;  // relay task
  uint16_t outgoingPort = 0;
  zsock_t* outgoingBound = nullptr;      // writer
  zsock_t* outgoingConnected = nullptr;  // relay task
  uint16_t incomingPort = 0;
  zsock_t* incomingBound = nullptr;      // reader
  zsock_t* incomingConnected = nullptr;  // relay task
  zactor_t* relay = nullptr;
  zpoller_t* poller = nullptr;  // reader, on incomingBound
  zframe_t* frame = nullptr;    // reader
  size_t position = 0;
  size_t frameSize = 0;
};

bool _aVALIDStream(const sClientState* state) { return state != nullptr && state->server != nullptr; }

// Sends without waiting, retrying a refused send; false when never accepted.
bool sSendRetrying(zframe_t** frame, zsock_t* socket) {
  for (int i = 0; i < kSendRetries; i++) {
    if (zframe_send(frame, socket, ZFRAME_DONTWAIT) == 0) return true;
    aTime_MSSleep(kSendRetryPauseMS);
  }
  zframe_destroy(frame);
  return false;
}

// The relay tells the reader of trouble with a message of one byte, which no
// packet can be.
#define kNoteMalformed 1
#define kNoteConnectionLost 2

zframe_t* sNote(uint8_t note) { return zframe_new(&note, 1); }

// One message from the server. A message of several parts is none that a
// server sends: the reader is told so instead.
zframe_t* sReceiveOne(zsock_t* server) {
  zframe_t* frame = zframe_recv(server);
  if (frame == nullptr || !zframe_more(frame)) return frame;
  while (zsock_rcvmore(server)) {
    zframe_t* part = zframe_recv(server);
    zframe_destroy(&part);
  }
  zframe_destroy(&frame);
  return sNote(kNoteMalformed);
}

// A connection that broke the protocol (a message above the limit) is closed
// for good, and the socket then has nowhere to send. (A server that stopped
// reading looks the same once 1000 messages wait for it.)
bool sConnectionLost(zsock_t* server) { return (zsock_events(server) & ZMQ_POLLOUT) == 0; }

// True when the frame holds nothing but whole packets from modules: each an
// even, nonzero address, a length of at most 28 and that many data bytes.
bool sWholePackets(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  while (at < size) {
    if (size - at < 2 || bytes[at] == 0 || (bytes[at] & 1) != 0 || bytes[at + 1] > aPACKETMAXDATA) return false;
    at += static_cast<size_t>(bytes[at + 1]) + 2;
  }
  return at == size;
}

void _broker_task(zsock_t* pipe, void* args) {
  sClientState* state = static_cast<sClientState*>(args);
  zsock_signal(pipe, 0);
  zpoller_t* poller = zpoller_new(pipe, state->server, state->outgoingConnected, nullptr);
  zsock_signal(pipe, 0);
  bool lost = false;
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kRelayWaitMS);
    zSysInterruptHandler_process();
    if (which == pipe) break;
    // Told once each time; a socket that has somewhere to send again (its
    // queue to a stopped server drained) can be lost again later.
    const bool nowLost = sConnectionLost(state->server);
    if (nowLost && !lost) {
      aQuorvelleTrace(aDEBUG_CLIENT, "Client: connection to the server lost\n");
      zframe_t* note = sNote(kNoteConnectionLost);
      sSendRetrying(&note, state->incomingConnected);
    }
    lost = nowLost;
    if (which == state->server) {
      zframe_t* frame = sReceiveOne(state->server);
      if (frame != nullptr && !sSendRetrying(&frame, state->incomingConnected))
        aQuorvelleTrace(aDEBUG_CLIENT, "Client send error Frontend->incomming: %d\n", zmq_errno());
    } else if (which == state->outgoingConnected) {
      zframe_t* frame = zframe_recv(state->outgoingConnected);
      if (frame != nullptr && zframe_send(&frame, state->server, ZFRAME_DONTWAIT) != 0) {
        aQuorvelleTrace(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", zmq_errno());
        zframe_destroy(&frame);
      }
    } else if (which == nullptr && zpoller_terminated(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
  aQuorvelleTrace(aDEBUG_CLIENT, "Client task exit");
}

void sReleaseState(sClientState* state) {
  if (state->relay != nullptr) {
    // zactor_destroy sends the one stop message and waits for the exit
    // signal; the relay sees it within one wait, the limit is only a bound.
    zsock_set_rcvtimeo(state->relay, kStopLimitMS);
    zactor_destroy(&state->relay);
  }
  zpoller_destroy(&state->poller);
  zsock_destroy(&state->server);
  zsock_destroy(&state->outgoingBound);
  zsock_destroy(&state->outgoingConnected);
  zsock_destroy(&state->incomingBound);
  zsock_destroy(&state->incomingConnected);
  zframe_destroy(&state->frame);
  delete state;
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* ref) {
  sClientState* state = static_cast<sClientState*>(ref);
  if (!_aVALIDStream(state) || byte == nullptr) return aErrParam;
  if (state->frame == nullptr) {
    void* which = zpoller_wait(state->poller, static_cast<int>(aStream_GetIdleWait()));
    zSysInterruptHandler_process();
    if (which == nullptr) return zpoller_expired(state->poller) ? aErrNotReady : aErrUnknown;
    state->frame = zframe_recv(state->incomingBound);
    if (state->frame == nullptr) return aErrIO;
    state->position = 0;
    state->frameSize = zframe_size(state->frame);
    // A frame that is not whole packets is refused whole, so none of its
    // bytes can join those of the next frame into a packet.
    if (state->frameSize > 0 && !sWholePackets(zframe_data(state->frame), state->frameSize)) {
      const bool lost = state->frameSize == 1 && zframe_data(state->frame)[0] == kNoteConnectionLost;
      aQuorvelleTrace(aDEBUG_CLIENT, "Client: message of %zu bytes is not whole packets\n", state->frameSize);
      zframe_destroy(&state->frame);
      return lost ? aErrConnection : aErrPacket;
    }
  }
  if (state->position >= state->frameSize) {  // an empty frame: the server refused a request
    zframe_destroy(&state->frame);
    return aErrIndexRange;
  }
  *byte = zframe_data(state->frame)[state->position++];
  if (state->position >= state->frameSize) zframe_destroy(&state->frame);
  return aErrNone;
}

aErr _sZeroMQStreamPut(uint8_t, void*) { return aErrUnimplemented; }

aErr _sZeroMQStreamWrite(const uint8_t* data, uint64_t count, void* ref) {
  sClientState* state = static_cast<sClientState*>(ref);
  if (!_aVALIDStream(state)) return aErrParam;
  zframe_t* frame = zframe_new(data, count);
  if (frame != nullptr && !sSendRetrying(&frame, state->outgoingBound))
    aQuorvelleTrace(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
  return aErrNone;
}

aErr _sZeroMQStreamDelete(void* ref) {
  sClientState* state = static_cast<sClientState*>(ref);
  if (!_aVALIDStream(state)) return aErrIO;
  aQuorvelleTrace(aDEBUG_CLIENT, "Client delete: start");
  sReleaseState(state);
  aQuorvelleTrace(aDEBUG_CLIENT, "Client delete: end");
  return aErrNone;
}

// Binds one socket of a local pair and connects its partner: the port or 0.
uint16_t sJoinPair(zsock_t* bound, zsock_t* connected) {
  int port = zsock_bind(bound, "tcp://127.0.0.1:*");
  if (port <= 0 || zsock_connect(connected, "tcp://127.0.0.1:%d", port) != 0) return 0;
  return static_cast<uint16_t>(port);
}

aErr sMake(sClientState* state, uint32_t address, uint16_t port) {
  state->outgoingBound = zsock_new(ZMQ_DEALER);
  state->outgoingConnected = zsock_new(ZMQ_DEALER);
  if (state->outgoingBound == nullptr || state->outgoingConnected == nullptr) return aErrMemory;
  state->outgoingPort = sJoinPair(state->outgoingBound, state->outgoingConnected);
  if (state->outgoingPort == 0) {
    aQuorvelleTrace(aDEBUG_CLIENT, "client: outgoing connecting fail");
    return aErrConnection;
  }
  aQuorvelleTrace(aDEBUG_CLIENT, "outgoing connected to port: %d\n", state->outgoingPort);
  state->incomingBound = zsock_new(ZMQ_DEALER);
  state->incomingConnected = zsock_new(ZMQ_DEALER);
  if (state->incomingBound == nullptr || state->incomingConnected == nullptr) return aErrMemory;
  state->incomingPort = sJoinPair(state->incomingBound, state->incomingConnected);
  if (state->incomingPort == 0) {
    aQuorvelleTrace(aDEBUG_CLIENT, "client: incoming connecting fail");
    return aErrConnection;
  }
  aQuorvelleTrace(aDEBUG_CLIENT, "incoming connected to port: %d\n", state->incomingPort);
  char text[INET_ADDRSTRLEN] = {0};
  aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
  aQuorvelleTrace(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
  state->server = zsock_new(ZMQ_DEALER);
  if (state->server == nullptr) return aErrMemory;
  zsock_set_maxmsgsize(state->server, kMaxServerMessage);
  int rc = zsock_connect(state->server, "tcp://%s:%d", text, port);
  aQuorvelleTrace(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", port, rc);
  if (rc != 0) {
    aQuorvelleTrace(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
    return aErrConnection;
  }
  state->poller = zpoller_new(state->incomingBound, nullptr);
  if (state->poller == nullptr) return aErrMemory;
  state->relay = zactor_new(_broker_task, state);
  if (state->relay == nullptr) return aErrMemory;
  zsock_wait(state->relay);  // the relay's poller is up
  return aErrNone;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  sClientState* state = new (std::nothrow) sClientState;
  if (state == nullptr) return aErrMemory;
  aErr err = sMake(state, address, port);
  if (err == aErrNone) {
    *stream = aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite,
                             _sZeroMQStreamDelete, state);
    if (*stream == nullptr) err = aErrResource;
  }
  if (err != aErrNone) sReleaseState(state);
  return err;
}
