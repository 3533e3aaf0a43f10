// Discovery of devices shared by sharing servers: on this host through the
// multicast slots on the loopback interface, on a named interface through
// discovery beacons.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <vector>

#include "aDiscovery_Network.h"
#include "aTrace.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"

namespace {

// Only the number of interfaces this array receives is used below: none at all sends even a named
// interface to the local slots.
constexpr int kMaxInterfaces = 50;
// Slot i listens for requests on port 9850 + i and replies from 9950 + i, so the 50 slots use
// request ports 9850 to 9899 and reply ports 9950 to 9999, and the two ranges never meet.
constexpr int kSlots = 50;
constexpr uint16_t kSlotRequestPort = 9850;
constexpr uint16_t kSlotReplyPort = 9950;
constexpr const char* kSlotGroup = "224.0.0.7";
constexpr uint8_t kSlotRequest[4] = {0xBA, 0xDC, 0xCD, 0xAB};  // 0xABCDDCBA, little-endian
constexpr int kBeaconPort = 8585;
// Beacons are both published and awaited at this interval.
constexpr int kBeaconIntervalMS = 100;
// Each receive either times out after 100 ms or takes one beacon, so with nothing arriving the
// listening lasts about 22 × 100 ms = 2.2 s.
constexpr int kBeaconAttempts = 22;

// The specifiers already reported by one enumeration.
struct Found {
  // Copies of every specifier reported so far, kept so duplicates can be recognised; the callback
  // gets a pointer into this vector, which a later push_back may move.
  std::vector<linkSpec> specs;
  // Called for each new specifier; its return value decides whether the search goes on.
  aDiscoveryModuleFoundProc callback;
  void* ref;
  // Counts only the specifiers the callback accepted, not all that were reported.
  uint8_t count = 0;
};

// A specifier counts as known when type, serial number, address and port all match a kept copy;
// other fields such as the model are not compared.
bool _isNewSpec(const Found& found, const linkSpec& spec) {
  for (const linkSpec& known : found.specs) {
    if (known.type == spec.type && known.serialNumber == spec.serialNumber && known.address == spec.address &&
        known.t.port == spec.t.port)
      return false;
  }
  return true;
}

// Keeps a copy, hands the specifier to the callback; the callback's answer.
bool sReport(Found& found, const linkSpec& spec) {
  found.specs.push_back(spec);
  bool accepted = false;
  // The copy is stored before the call, so a specifier the callback rejects is still never
  // reported twice.
  bool goOn = found.callback(&found.specs.back(), &accepted, found.ref);
  if (accepted) found.count++;
  return goOn;
}

// Asks the server holding slot i for its specifier; false when the callback
// asked to stop.
bool sProbeSlot(Found& found, uint32_t loopback, uint32_t group, int i) {
  uint16_t requestPort = static_cast<uint16_t>(kSlotRequestPort + i);
  uint16_t replyPort = static_cast<uint16_t>(kSlotReplyPort + i);
  aMulticast* probe = aMulticast_Create(loopback, group, requestPort, false);
  // The probe only tests whether the port is free, so it is released at once rather than held.
  if (probe != nullptr) {  // nobody holds the request port: no server in this slot
    aMulticast_Destroy(&probe);
    return true;
  }
  bool goOn = true;
  // The receiver is opened before the request goes out, so that an immediate reply finds a
  // listener.
  aMulticast* receiver = aMulticast_Create(loopback, group, replyPort, false);
  aMulticast* sender = aMulticast_Create(loopback, group, requestPort, true);
  if (receiver != nullptr && sender != nullptr && aMulticast_Send(sender, kSlotRequest, sizeof kSlotRequest) > 0) {
    uint8_t reply[sizeof(linkSpec) + 1];  // one byte more shows an over-long reply
    int got = aMulticast_Receive(receiver, reply, sizeof reply);
    // Only a reply of exactly sizeof(linkSpec) bytes is taken; a shorter or longer one is dropped.
    if (got == static_cast<int>(sizeof(linkSpec))) {
      linkSpec spec;
      memcpy(&spec, reply, sizeof spec);
      aQuorvelleTrace(aDEBUG_DISCOVERY,
                      "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                      spec.serialNumber, static_cast<int>(spec.t.port), static_cast<int>(spec.address),
                      static_cast<int>(spec.type));
      // Slots are probed on the loopback interface, so only a specifier that carries the loopback
      // address is reported.
      if (spec.address != loopback)
        aQuorvelleTrace(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)");
      else if (_isNewSpec(found, spec))
        goOn = sReport(found, spec);
    } else if (got != -1) {
      // A result of -1 passes silently as no answer; any other wrong length is traced.
      aQuorvelleTrace(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", got);
    }
  }
  // Either object may have failed to be created, so each is released on its own.
  if (sender != nullptr) aMulticast_Destroy(&sender);
  if (receiver != nullptr) aMulticast_Destroy(&receiver);
  return goOn;
}

void _findLinkSpecs_multicast(Found& found) {
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  in_addr group;
  inet_pton(AF_INET, kSlotGroup, &group);
  // Slots are probed in order 0 to 49, and the loop stops as soon as the callback asks to stop.
  for (int i = 0; i < kSlots; i++) {
    if (!sProbeSlot(found, loopback, group.s_addr, i)) break;
  }
}

// Listens on CZMQ's current beacon interface.
void _findLinkSpecs_beacon(Found& found) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon == nullptr) return;
  // zbeacon answers CONFIGURE with the host name it will use, and that reply is read next.
  zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
  char* hostname = zstr_recv(beacon);
  aQuorvelleTrace(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
                  hostname ? hostname : "", kBeaconPort);
  // An empty host name: the interface cannot carry beacons, nothing to hear.
  bool usable = hostname != nullptr && hostname[0] != '\0';
  zstr_free(&hostname);
  if (usable) {
    // The filter text is sent every 100 ms, so servers waiting on it can tell that a searcher is
    // present.
    zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, strlen(DISCOVERY_BEACON_FILTER),
               kBeaconIntervalMS);
    // An empty subscription filter lets every beacon through; only frames of the right size are
    // kept below.
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // Without this time-out zstr_recv would block, and the attempt count would no longer bound the
    // wait.
    zsock_set_rcvtimeo(beacon, kBeaconIntervalMS);
    bool goOn = true;
    for (int attempt = 0; attempt < kBeaconAttempts && goOn; attempt++) {
      // Each beacon arrives as two frames: the sender's address, then the content.
      char* sender = zstr_recv(beacon);
      if (sender == nullptr) continue;  // time-out
      zframe_t* content = zframe_recv(beacon);
      // A content frame of any other size is skipped, yet both frames are still freed below.
      if (content != nullptr && zframe_size(content) == sizeof(linkSpec)) {
        linkSpec spec;
        memcpy(&spec, zframe_data(content), sizeof spec);
        if (_isNewSpec(found, spec)) {
          aQuorvelleTrace(aDEBUG_DISCOVERY,
                          "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                          spec.serialNumber, static_cast<int>(spec.t.port), static_cast<int>(spec.address),
                          static_cast<int>(spec.type), static_cast<int>(spec.model));
          goOn = sReport(found, spec);
        }
      }
      zframe_destroy(&content);
      zstr_free(&sender);
    }
    if (goOn) aQuorvelleTrace(aDEBUG_DISCOVERY, "Done with discovery");
    // Publishing and listening are stopped before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
}

}  // namespace

uint8_t aDiscovery_Enumerate_aNexoModules(aDiscoveryModuleFoundProc callback, void* ref,
                                          uint32_t networkInterface) {
  // Without a callback nothing is searched and 0 is returned.
  if (callback == nullptr) return 0;
  Found found;
  found.callback = callback;
  found.ref = ref;
  found.specs.reserve(16);
  bool local = networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
  uint32_t interfaces[kMaxInterfaces];
  int count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  aQuorvelleTrace(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aNexoModules found count: %d\n", count);
  // INET_ADDRSTRLEN is 16, which meets the 16-byte minimum that aDiscovery_ConvertIPv4Interface
  // demands.
  char text[INET_ADDRSTRLEN];
  if (local || count == 0) {
    _findLinkSpecs_multicast(found);
  } else if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) > 0) {
    aQuorvelleTrace(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
    // Beacons are heard only when the named interface could be set, and the previous setting is
    // restored straight after the search.
    if (zBeaconInterface_backupSetAndLock(text)) {
      _findLinkSpecs_beacon(found);
      zBeaconInterface_restoreAndUnlock();
    }
  }
  // The result counts accepted devices only, so it can be smaller than the number of callbacks
  // made.
  return found.count;
}
