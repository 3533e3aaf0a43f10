// Sharing server: creation, start and orderly stop, the stream filter on the
// served link, the announced specifier and the public accessors.
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <new>

#include "aDiscovery_Network.h"
#include "aLink.h"
#include "aTrace.h"
#include "aLink_Internal.h"
#include "aServer_Internal.h"
#include "aUEI.h"
#include "zBeaconInterface.h"

namespace {

#define kMaxInterfaces 50
// Every worker notices a stop within a fraction of a second (the sync task
// gives up a device wait at once); this only bounds a worker that hangs.
#define kActorStopLimitMS 10000

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool sTakeEverything(const aPacket*, void*) { return true; }

// Collects stream packets of the served link into the stream batch; a heartbeat
// or a nearly full batch sends the batch to the broker.
bool _streamingPacketFilter(const aPacket* packet, void* ref) {
  aServer* server = static_cast<aServer*>(ref);
  bool taken = false;
  if (aUEI_isStreamPacket(packet)) {
    size_t length = 0;
    if (aPacket_GetBytes(packet, server->batch + server->batchLength,
                         sizeof server->batch - server->batchLength, &length) == aErrNone) {
      server->batchLength = static_cast<uint16_t>(server->batchLength + length);
      taken = true;
    }
  }
  const bool heartbeat = packet->length == 2 && packet->data[0] == 0;
  if ((heartbeat || server->batchLength > aSERVER_BATCH_FLUSH) && server->batchLength > 0) {
    zframe_t* frame = zframe_new(server->batch, server->batchLength);
    if (frame != nullptr && zframe_send(&frame, server->streamingSink, ZFRAME_DONTWAIT) != 0) {
      aQuorvelleTrace(aDEBUG_SERVER, "stream batch of %u bytes dropped\n", server->batchLength);
      zframe_destroy(&frame);
    }
    server->batchLength = 0;
  }
  return taken;
}

// Binds to "tcp://<address>:*"; the port the system chose, or 0.
uint16_t _findPortAndBindSocket(zsock_t* socket, uint32_t address) {
  char text[INET_ADDRSTRLEN] = {0};
  if (aDiscovery_ConvertIPv4Interface(address, text, sizeof text) == 0) return 0;
  int port = zsock_bind(socket, "tcp://%s:*", text);
  return port > 0 ? static_cast<uint16_t>(port) : 0;
}

// Binds one socket of a local pair and connects its partner; the port or 0.
uint16_t sJoinPair(zsock_t* bound, zsock_t* connected) {
  uint16_t port = _findPortAndBindSocket(bound, kLoopback);
  if (port == 0 || zsock_connect(connected, "tcp://127.0.0.1:%d", port) != 0) return 0;
  return port;
}

// A beacon actor on the interface, whose address becomes the host address.
bool _createBeacon(aServer* server) {
  char text[INET_ADDRSTRLEN] = {0};
  if (aDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0) return false;
  aQuorvelleTrace(aDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", text,
                  static_cast<int>(server->interfaceAddress));
  if (!zBeaconInterface_setAndLock(text)) return false;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  char* hostname = nullptr;
  if (beacon != nullptr) {
    zsock_send(beacon, "si", "CONFIGURE", aSERVER_BEACON_PORT);
    hostname = zstr_recv(beacon);
  }
  zBeaconInterface_unlock();
  aQuorvelleTrace(aDEBUG_SERVER, "Beacon hostname(Server): %s - Port: %d\n", hostname ? hostname : "",
                  aSERVER_BEACON_PORT);
  in_addr host{};
  bool usable = hostname != nullptr && inet_pton(AF_INET, hostname, &host) == 1;
  zstr_free(&hostname);
  if (!usable) {
    zactor_destroy(&beacon);
    return false;
  }
  // _configureBeacon: wait for searchers' beacons, 100 ms receive time-out.
  zsock_send(beacon, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER, strlen(DISCOVERY_BEACON_FILTER));
  zsock_set_rcvtimeo(beacon, aSERVER_BEACON_INTERVAL_MS);
  server->hostAddress = host.s_addr;
  server->discovery = beacon;
  server->beaconMode = true;
  return true;
}

// Chooses the interface and the kind of discovery. The multicast task itself
// starts once the frontend port is known.
bool _configureInterface(aServer* server) {
  uint32_t interfaces[kMaxInterfaces];
  int count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  aQuorvelleTrace(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", count);
  if (server->interfaceAddress == 0) server->interfaceAddress = kLoopback;
  if (server->localOnly) server->interfaceAddress = kLoopback;
  if (!server->localOnly && count > 0) {
    if (server->interfaceAddress == kLoopback) server->interfaceAddress = interfaces[0];
    return _createBeacon(server);
  }
  server->hostAddress = kLoopback;
  server->beaconMode = false;
  return true;
}

void _deinitServer(aServer* server) {
  server->stopping.store(true);
  aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
  _signalWaitDestroyActor(&server->syncTask);
  _signalWaitDestroyActor(&server->broker);
  if (server->beaconMode) {
    zactor_destroy(&server->discovery);
  } else {
    _signalWaitDestroyActor(&server->discovery);
  }
  zsock_destroy(&server->frontend);
  zsock_destroy(&server->streamingSource);
  zsock_destroy(&server->streamingSink);
  zsock_destroy(&server->syncFrontend);
  zsock_destroy(&server->syncBackend);
  server->frontendPort = server->streamingPort = server->syncPort = 0;
}

aErr _initServer(aServer* server) {
  aQuorvelleTrace(aDEBUG_SERVER, "_initServer:");
  server->stopping.store(false);
  server->frontend = zsock_new(ZMQ_ROUTER);
  server->streamingSource = zsock_new(ZMQ_DEALER);
  server->streamingSink = zsock_new(ZMQ_DEALER);
  server->syncFrontend = zsock_new(ZMQ_DEALER);
  server->syncBackend = zsock_new(ZMQ_DEALER);
  bool made = server->frontend && server->streamingSource && server->streamingSink &&
              server->syncFrontend && server->syncBackend;
  if (made && _configureInterface(server)) {
    // A client message larger than a packet and its framing closes that
    // client's connection before it is read; a client that has gone is seen
    // when something is sent to it, so that it is forgotten.
    zsock_set_maxmsgsize(server->frontend, aSERVER_MAX_CLIENT_MESSAGE);
    zsock_set_router_mandatory(server->frontend, 1);
    // What waits for a client that does not read is bounded: its queue of
    // messages and, below it, the connection's kernel buffer (packets and
    // batches of a few kilobytes need no more).
    zsock_set_sndbuf(server->frontend, aSERVER_CLIENT_SEND_BUFFER);
    server->frontendPort = _findPortAndBindSocket(server->frontend, server->interfaceAddress);
    server->streamingPort = sJoinPair(server->streamingSource, server->streamingSink);
    server->syncPort = sJoinPair(server->syncFrontend, server->syncBackend);
    // One request at a time is in flight, so a send to the sync task never has to wait.
    zsock_set_sndtimeo(server->syncFrontend, 0);
  }
  aQuorvelleTrace(aDEBUG_SERVER, "_initServer: server->frontendPort: %d\n", server->frontendPort);
  aQuorvelleTrace(aDEBUG_SERVER, "_initServer: server->streamingPort: %d\n", server->streamingPort);
  aQuorvelleTrace(aDEBUG_SERVER, "_initServer: server->syncPort: %d\n", server->syncPort);
  bool ok = made && server->frontendPort && server->streamingPort && server->syncPort;
  // Every field the workers read is set before the first of them starts.
  if (ok && !server->beaconMode) {
    server->discovery = zactor_new(_serverWorker_multicastDiscovery, server);
    ok = server->discovery != nullptr;
  }
  if (ok) server->broker = zactor_new(_serverWorker_broker, server);
  if (ok) server->syncTask = zactor_new(_serverWorker_syncCommands, server);
  ok = ok && server->broker != nullptr && server->syncTask != nullptr;
  if (ok) {
    server->batchLength = 0;
    ok = aLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) == aErrNone;
    aLink_DrainPackets(server->linkId, sTakeEverything, nullptr);
  }
  if (!ok) {
    aQuorvelleTrace(aDEBUG_SERVER, "Could not find open port");
    _deinitServer(server);
    return aErrResource;
  }
  return aErrNone;
}

}  // namespace

linkSpec _createNetworkSpec(const aServer* server) {
  linkSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.type = static_cast<linkType>(server->announcedType);
  spec.serialNumber = server->serialNumber;
  spec.module = server->moduleAddress.load();
  spec.model = server->model.load();
  spec.address = server->hostAddress;
  spec.t.port = server->frontendPort;
  aQuorvelleTrace(aDEBUG_INTERFACES, "Creating Network Spec: Address: %d, Port: %d\n",
                  static_cast<int>(spec.address), static_cast<int>(spec.t.port));
  return spec;
}

bool _isDiscoveryConfigured(const aServer* server) { return server->model.load() != 0; }

aPacket* sServerFrameToPacket(const zframe_t* frame) {
  zframe_t* f = const_cast<zframe_t*>(frame);
  const size_t size = zframe_size(f);
  if (size < 2 || size > aPACKETMAXBYTES) return nullptr;
  const uint8_t* bytes = zframe_data(f);
  if (static_cast<size_t>(bytes[1]) + 2 != size) return nullptr;
  static const uint8_t kNone = 0;
  return aPacket_CreateWithData(bytes[0], bytes[1], bytes[1] ? bytes + 2 : &kNone);
}

void _signalWaitDestroyActor(zactor_t** actor) {
  if (actor == nullptr || *actor == nullptr) return;
  // zactor_destroy sends the one stop message and waits for the exit signal.
  zsock_set_rcvtimeo(*actor, kActorStopLimitMS);
  zactor_destroy(actor);
}

void zSysInterruptHandler_process(void) {
  if (!zsys_interrupted) return;
  static std::mutex lock;
  static bool passedOn = false;
  std::lock_guard<std::mutex> hold(lock);
  if (passedOn) return;
  passedOn = true;
  zsys_handler_set(nullptr);
  raise(SIGINT);
  zsys_handler_reset();
}

aServer* aServer_Create(uint32_t deviceLink, uint32_t interfaceAddress, bool localOnly) {
  uint32_t type = 0, serial = 0;
  if (!sLinkIdentity(deviceLink, &type, &serial)) {
    aQuorvelleTrace(aDEBUG_SERVER, "Could not find device Item");
    return nullptr;
  }
  uint32_t announced = 0;
  switch (type) {
    case linkTypeUSB: announced = linkTypeANexoUSB; break;
    case linkTypeTCPIP: announced = linkTypeANexoTCPIP; break;
    case linkTypeSerial: announced = linkTypeANexoSerial; break;
    default:
      aQuorvelleTrace(aDEBUG_SERVER, "Unhandled linkType: %d\n", static_cast<int>(type));
      return nullptr;
  }
  aServer* server = new (std::nothrow) aServer;
  if (server == nullptr) return nullptr;
  server->check = aSERVERCHECK;
  server->linkId = deviceLink;
  server->serialNumber = serial;
  server->announcedType = announced;
  server->localOnly = localOnly;
  server->interfaceAddress = interfaceAddress;
  return server;
}

aErr aServer_Start(aServer* server) {
  if (!aVALIDSERVER(server)) return aErrParam;
  if (server->broker != nullptr) return aErrNone;  // already running
  return _initServer(server);
}

aErr aServer_Destroy(aServer** server) {
  if (server == nullptr || !aVALIDSERVER(*server)) return aErrParam;
  _deinitServer(*server);
  (*server)->check = 0;
  delete *server;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
  if (!aVALIDSERVER(server) || port == nullptr) return aErrParam;
  *port = server->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress) {
  if (!aVALIDSERVER(server) || interfaceAddress == nullptr) return aErrParam;
  *interfaceAddress = server->interfaceAddress != 0 ? server->interfaceAddress : kLoopback;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!aVALIDSERVER(server)) return aErrParam;
  server->moduleAddress.store(address);
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!aVALIDSERVER(server)) return aErrParam;
  server->model.store(model);
  return aErrNone;
}

aErr aServer_GetLoad(aServer* server, aServerLoad* load) {
  if (!aVALIDSERVER(server) || load == nullptr) return aErrParam;
  load->clients = server->loadClients.load();
  load->queued = server->loadQueued.load();
  load->subscribers = server->loadSubscribers.load();
  load->pools = server->loadPools.load();
  load->refused = server->loadRefused.load();
  return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
  if (!aVALIDSERVER(server)) return aErrParam;
  if (server->broker == nullptr) return aErrNone;
  aQuorvelleTrace(aDEBUG_SERVER, "Flushing FIFO");
  zsock_signal(server->broker, aSERVER_SIGNAL_FLUSH);
  return aErrNone;
}
