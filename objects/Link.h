#pragma once
// The object through which device classes talk to one device: a link
// specifier, network-sharing settings and, while connected, one link id of the
// link engine (aLink.h). Offers UEI and raw request/reply operations, device
// streams, store slots and factory data.
//
// Ownership. A Link owns its name, its specifier copy, its logger and its
// stream machinery (stream map, worker thread, callback ring); it holds one
// use of its engine link, which other objects may share (the link lives until
// every holder has released it). Arguments are copied; nothing the caller
// passes is kept except callback references, which must stay valid until the
// stream is unregistered or the object disconnects.
//
// Threads. Connecting, disconnecting, resetting, reconfiguring and destroying
// one object are done from one thread at a time, never while another thread
// sends or receives on it. Sending and receiving (sendUEI, receiveUEI,
// sendPacket, receivePacket, getModuleAddress, the slot and factory
// operations) may run on several threads at once; a receive takes the first
// matching packet, so two waits for the same reply compete for it. Stream
// registration and the stream queries may run on any thread, also from a
// stream callback. Stream callbacks run on this object's stream worker thread,
// never on the link's input thread, so they may block and use the link.
//
// Several objects on one link (connectThroughLinkModule, or two objects
// reaching the same device with sharing off) each keep their own streams:
// the link's one packet filter hands stream packets to every object on it,
// and one object's registrations, disconnect or destruction leave the others'
// streams running.
//
// What survives. reset() keeps everything: link id, streams (the device is
// asked for each subscription again), packet log and its logger, pooling.
// disconnect() keeps the name, specifier and configuration; it forgets the
// streams (callbacks are not called after it returns), writes out and closes
// the packet log, and releases this object's use of the link.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aError.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aUEI.h"

namespace Telmorix {
namespace Quorvelle {

// Network-sharing settings of a Link, copied in and out by value.
struct aNexoConfig {
  bool enabled = true;        // serve created links through a sharing server; allow shared kinds
  bool fallback = true;       // discoverAndConnect may retry with the other family of kinds
  bool localOnly = true;      // the sharing server binds to loopback only
  uint16_t assignedPort = 0;  // out: port of the server this object made; in: for a second object
  uint32_t networkInterface = 0x0100007FU;  // IPv4, network byte order (127.0.0.1)
};

class Link {
 public:
  // Elements of a 64-bit stream key.
  enum STREAM_KEY : uint8_t {
    STREAM_KEY_MODULE = 0,    // bits 24-31
    STREAM_KEY_COMMAND = 1,   // bits 16-23
    STREAM_KEY_OPTION = 2,    // bits 8-15
    STREAM_KEY_INDEX = 3,     // bits 0-7
    STREAM_KEY_SUBINDEX = 4,  // bits 32-39
  };
  // Stream packet types (data byte 3 of a stream packet).
  enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_SUBINDEX_U8 = 5,
    STREAM_PACKET_SUBINDEX_U16 = 6,
    STREAM_PACKET_SUBINDEX_U32 = 7,
  };
  static constexpr uint8_t STREAM_ANY = 0xFF;  // wildcard element of a registered key

  // Runs on the object's stream worker thread for each matching stream
  // packet; the packet is valid only during the call.
  typedef std::function<uint8_t(const aPacket* packet, void* ref)> streamCallback;

  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };

  // An unconnected object with a copy of name (at most 1024 characters), the
  // default configuration and no specifier / a copy of spec.
  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  // Disconnects (see disconnect) and releases everything the object owns.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Copies the sharing configuration out; aErrParam without a destination.
  aErr getConfig(aNexoConfig* config) const;
  // Stores a copy; aErrMode while connected.
  aErr setConfig(const aNexoConfig& config);
  // Copies the specifier out; aErrNotFound when there is none.
  aErr getLinkSpecifier(linkSpec* spec) const;
  // Replaces the specifier with a copy; aErrBusy while connected.
  aErr setLinkSpecifier(const linkSpec& spec);
  // The name, owned by the object.
  const char* getName() const;
  // The engine link id in use, 0 when none is held.
  uint32_t getLinkID() const;

  // Creates (or takes one more use of) the link the specifier names and waits
  // up to 2 s for it to run. aErrConnection when a link id is held already or
  // the link cannot be made; aErrConfiguration without a specifier.
  aErr connect();
  // Finds the device (by serial number, or the first of the model when the
  // serial number is 0), then connects; falls back once to the other family
  // of link kinds when the configuration allows it.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  // Takes one more use of other's link (other must be connected); both then
  // hold the same link id, each releasing its own use.
  aErr connectThroughLinkModule(Link& other);
  // True when a link id is held and the link runs.
  bool isConnected() const;
  // The link's status; linkStatusError when no link id is held.
  linkStatus getStatus() const;
  // Releases this object's use of its link (see What survives); always aErrNone.
  aErr disconnect();
  // Rebuilds the link's stream and threads (aLink_Reset) and asks the device
  // for this object's stream subscriptions again. The engine's error when the
  // link could not be rebuilt (the object then still holds the link id, not
  // running: disconnect before connecting again); the first failed
  // subscription's error; aErrConnection without a link id.
  aErr reset();

  // Asks the device for its module address; aErrNotReady when not connected
  // or without an answer within 1 s (*address is then 0).
  aErr getModuleAddress(uint8_t* address);

  // UEI requests and replies. Sends put packets on the link's output queue,
  // waiting for room when it is full (aLink_PutPacket): a byte string of any
  // length goes out at the rate the link takes it; the first failing put ends
  // the send and is its result. Receives wait 1000 ms (4000 ms for a byte
  // string of more than 1000 bytes) for the first packet the test passes;
  // aErrTimeout without one. All need a connection (aErrConnection) and an
  // even nonzero module address (aErrPacket).
  aErr sendUEI(const uei& request);
  aErr sendUEI(const uei& request, uint8_t subindex);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* record);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* record, aLinkPacketFilter test);
  // The same with its own time-out.
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* record, aLinkPacketFilter test, uint64_t msTimeout);
  // Discards received packets that answer this UEI.
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  // Raw command packets: data bytes command then length bytes (length <= 27,
  // else aErrParam); the put's failure is the result.
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // Waits 1000 ms for the first packet whose first data bytes equal match.
  // *length holds the number of match bytes on entry and the reply's length on
  // return; out needs room for 28 bytes.
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out);

  // Batched output on the link (kept by reset, shared by every holder).
  aErr enablePooledPackets(bool enable);
  // Records the link's packets and appends them as lines to the file at path
  // (a logger thread of this object writes them); aErrConfiguration without a
  // link id. The logger is made once per link; the path of a later call is
  // ignored while it exists.
  aErr enablePacketLog(const char* path);
  // Stops recording, then writes out every record up to the last packet
  // before the call and stops the logger thread. disconnect and destruction
  // do the same.
  aErr disablePacketLog();

  // Streams. Registration subscribes (enable) or unsubscribes a UEI of a
  // module (any element but the module may be STREAM_ANY) and tells the
  // device; on failure nothing stays registered. The stream packets of the
  // link never reach the input queue while the object has registrations.
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, streamCallback callback, void* ref);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  // Asks the device whether it streams to this link (*state 1) or not (0).
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  // The last sample of an exact key: aErrNone when fresh (then marked read),
  // aErrStreamStale when read before, aErrNotFound when none is held.
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  // Registered keys matching the elements (STREAM_ANY matches anything);
  // lock: take the stream map lock (false only when the caller holds it).
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex, bool lock);
  // (key, value) of every exact key matching the elements; aErrSize when more
  // than capacity match (the first capacity are delivered).
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                       uint32_t* count);

  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
  static bool isStreamPacket(const aPacket* packet);
  static aErr getStreamPacketType(const aPacket* packet, uint8_t* type);
  static bool isSubindexType(uint8_t type);
  static bool isStreamSample(const aPacket* packet);
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                              uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  // Store slots (command 4) and factory data (command 0x5E): small
  // request/answer protocols; each needs a connection (aErrConnection).
  // Store slots.
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size);
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     uint64_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       uint64_t capacity, uint64_t* length);

  // Factory data (command 0x5E).
  static constexpr uint8_t COMMAND_OVERHEAD = 2;
  aErr getFactoryData(uint8_t module, uint8_t item, uint8_t* buffer, uint64_t capacity,
                      uint64_t* length);
  aErr setFactoryData(uint8_t module, uint8_t item, const uint8_t* data, uint64_t length);

  struct impl;

 private:
  aErr connectionProcedure();
  aErr checkRequest(uint8_t module) const;
  aErr exchange(uint8_t module, const uint8_t* data, uint8_t length, aLinkPacketFilter test,
                void* ref, uint64_t msTimeout, aPacket** reply);
  aErr slotExchange(uint8_t module, const uint8_t* data, uint8_t length, uint64_t msTimeout,
                    aPacket** reply);
  aErr slotQuery(uint8_t sub, uint8_t module, uint8_t store, uint8_t slot, uint64_t* out);
  aErr slotClose(uint8_t module, uint8_t handle);
  aErr factoryClose(uint8_t module, uint64_t count);
  aErr setStreamFilter(bool install);
  void stopStreams();
  aErr tellDeviceStream(uint64_t key, bool enable);
  aErr restoreStreams();
  void closeLogger();

  std::unique_ptr<impl> m_impl;
};

}  // namespace Quorvelle
}  // namespace Telmorix
