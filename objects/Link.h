#pragma once
// The object through which device classes talk to one device: a link
// specifier, network-sharing settings and, while connected, one link id of the
// link engine. Offers UEI and raw request/reply operations, device streams,
// store slots and factory data.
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

  // Runs on the link's stream worker thread for each matching stream packet.
  typedef std::function<uint8_t(const aPacket* packet, void* ref)> streamCallback;

  struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
  };

  explicit Link(const char* name);
  Link(const linkSpec& spec, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  aErr getConfig(aNexoConfig* config) const;
  aErr setConfig(const aNexoConfig& config);
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr setLinkSpecifier(const linkSpec& spec);
  const char* getName() const;
  // The engine link id in use, 0 when none is held.
  uint32_t getLinkID() const;

  aErr connect();
  aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
  aErr connectThroughLinkModule(Link& other);
  bool isConnected() const;
  linkStatus getStatus() const;
  aErr disconnect();
  aErr reset();

  aErr getModuleAddress(uint8_t* address);

  // UEI requests and replies.
  aErr sendUEI(const uei& request);
  aErr sendUEI(const uei& request, uint8_t subindex);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* record);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                  uei* record, aLinkPacketFilter test);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  // Raw command packets: data bytes command then length bytes (length <= 27).
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // *length holds the number of match bytes on entry and the reply's length on
  // return; out needs room for 28 bytes.
  aErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out);

  aErr enablePooledPackets(bool enable);
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Streams.
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, streamCallback callback, void* ref);
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  aErr isLinkStreaming(uint8_t module, uint8_t* state);
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                               uint8_t index, uint8_t subindex, bool lock);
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

  // Store slots (command 4).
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

  std::unique_ptr<impl> m_impl;
};

}  // namespace Quorvelle
}  // namespace Telmorix
