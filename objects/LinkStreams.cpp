// Link object: device streams. Stream packets are taken off the link by a
// filter on the link's input thread, which keeps the latest sample per key
// and queues registered callbacks for the stream worker thread.
#include "LinkStreams.h"

#include <chrono>

#include "Link_Impl.h"
#include "SharedLinkFilter.h"
#include "aTime.h"

namespace Telmorix {
namespace Quorvelle {

// Each mask sets to 0xFF one of the 15 non-empty combinations of the index, option, command and
// subindex bytes of a key. ORing a mask into a packet's key yields a registration key that has
// STREAM_ANY in those elements. The module byte (bits 24-31) appears in no mask, which matches
// registerStreamCallback refusing a wildcard module.
const uint64_t kStreamWildcardMasks[15] = {
    0xFF,         0xFF00,         0xFFFF,         0xFF0000,       0xFF00FF,
    0xFFFF00,     0xFFFFFF,       0xFF00000000,   0xFF000000FF,   0xFF0000FF00,
    0xFF0000FFFF, 0xFF00FF0000,   0xFF00FF00FF,   0xFF00FFFF00,   0xFF00FFFFFF,
};

namespace {

const uint8_t kCmdStream = 0x5D;
const uint8_t kStreamEnableOption = 1;
const uint8_t kStreamDisableOption = 2;

// Bit position of each element, indexed by STREAM_KEY: module 24, command 16, option 8, index 0,
// subindex 32.
const int kShift[5] = {24, 16, 8, 0, 32};

// Length of a sample of each type (index = type); 0 for none.
const uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// Any element equal to 0xFF counts as a wildcard, so a real element value of 0xFF cannot be told
// apart from STREAM_ANY.
bool sHasWildcard(uint64_t key) {
  for (int e = 0; e < 5; e++)
    if (((key >> kShift[e]) & 0xFF) == Link::STREAM_ANY) return true;
  return false;
}

// Queues one callback call; the ring drops it (and its packet) when full.
void sQueueCallback(Link::impl& link, const StreamEntry& entry, const aPacket* packet) {
  // Entries made by enableStream, or created for a concrete key by the filter, have no callback,
  // so nothing is queued for them.
  if (!entry.callback) return;
  asyncPacket call;
  call.callback = entry.callback;
  call.reference = entry.reference;
  // The worker runs after the filter has returned, so it needs its own copy of the packet. If the
  // copy fails, the call is skipped.
  call.packet.reset(aPacket_Copy(packet));
  if (!call.packet) return;
  link.callbacks.push(call);
}

// The link's user filter while any stream is registered; ref is the impl.
bool sStreamFilter(const aPacket* packet, void* ref) {
  uint8_t type = 0;
  // Packets that are not stream packets return false and are left for the link's input queue.
  if (Link::getStreamPacketType(packet, &type) != aErrNone) return false;
  Link::impl& link = *static_cast<Link::impl*>(ref);
  uint8_t subindex = Link::isSubindexType(type) ? packet->data[4] : 0;
  // Only the low 6 option bits and low 5 index bits enter the key. For example, address 6, data
  // 0x12 0x41 0x23 gives key 0x06120103, with subindex 0 unless the type carries one.
  uint64_t key = Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & 0x3F,
                                       packet->data[2] & 0x1F, subindex);
  uint32_t value = 0;
  // The sample is parsed before the lock is taken. Byte-string packets give aErrSize here, so they
  // queue callbacks but never change a stored value.
  bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

  // The filter runs on the link's input thread while registrations and queries take the same lock
  // on other threads.
  std::lock_guard<std::mutex> hold(link.streamLock);
  auto exact = link.streams.find(key);
  if (exact != link.streams.end()) {
    sQueueCallback(link, exact->second, packet);
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = true;
    }
  }
  bool wildcard = false;
  for (uint64_t mask : kStreamWildcardMasks) {
    // A mask whose bytes are already 0xFF in the key yields the key itself. For example, a packet
    // index of 0xFF with mask 0xFF is the exact lookup done above.
    if ((key | mask) == key) continue;  // the exact entry, seen above
    auto entry = link.streams.find(key | mask);
    if (entry == link.streams.end()) continue;
    wildcard = true;
    sQueueCallback(link, entry->second, packet);
  }
  // Registration keys always have subindex 0xFF, so the first sample reaching only a wildcard
  // creates the concrete entry. Later samples then update it through the exact path, and
  // getStreamValue and getStreamStatus can read it.
  if (exact == link.streams.end() && wildcard && sample) {
    StreamEntry& created = link.streams[key];
    created.key = key;
    created.value = value;
    created.fresh = true;
  }
  // Returning true consumes the packet.
  return true;  // stream packets never reach the input queue
}

void sWorker(Link::impl* link, std::future<void> stop) {
  // wait_for with zero time only polls, so the stop signal is checked between drains.
  while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    asyncPacket call;
    bool ran = false;
    while (link->callbacks.pop(call)) {
      call.callback(call.packet.get(), call.reference);
      // Resetting the call releases its packet copy and callback before the next pop; the
      // callback's return value is not used.
      call = asyncPacket();
      ran = true;
    }
    // When the ring was empty, the thread sleeps 1 ms rather than spinning.
    if (!ran) aTime_MSSleep(1);
  }
}

}  // namespace

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  // Subindex sits above the other four elements, so the low 32 bits are module, command, option
  // and index alone.
  return ((uint64_t)subindex << 32) | ((uint64_t)module << 24) | ((uint64_t)command << 16) |
         ((uint64_t)option << 8) | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
  // Elements past STREAM_KEY_SUBINDEX give 0 rather than indexing past kShift.
  if (element > STREAM_KEY_SUBINDEX) return 0;
  return (uint8_t)(key >> kShift[element]);
}

bool Link::isStreamPacket(const aPacket* packet) {
  uint8_t type = 0;
  return getStreamPacketType(packet, &type) == aErrNone;
}

aErr Link::getStreamPacketType(const aPacket* packet, uint8_t* type) {
  if (type == nullptr) return aErrParam;
  if (!aUEI_isStreamPacket(packet)) return aErrPacket;
  // A nonzero last data byte marks a byte-string stream packet, whatever data[3] holds.
  if (packet->data[packet->length - 1] != 0) {
    *type = STREAM_PACKET_BYTES;
    return aErrNone;
  }
  // Otherwise data[3] is the type and must be 1 to 7, so a 4 here is still accepted as BYTES.
  if (packet->data[3] < STREAM_PACKET_U8 || packet->data[3] > STREAM_PACKET_SUBINDEX_U32)
    return aErrPacket;
  *type = packet->data[3];
  return aErrNone;
}

bool Link::isSubindexType(uint8_t type) {
  return type >= STREAM_PACKET_SUBINDEX_U8 && type <= STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const aPacket* packet) {
  uint8_t type = 0;
  if (getStreamPacketType(packet, &type) != aErrNone || type == STREAM_PACKET_BYTES) return false;
  // A sample type counts only when the packet has exactly the length its type requires.
  return packet->length == kSampleLength[type];
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
  uint8_t type = 0;
  if (getStreamPacketType(packet, &type) != aErrNone) return aErrPacket;
  if (type == STREAM_PACKET_BYTES) return aErrSize;
  if (packet->length != kSampleLength[type]) return aErrPacket;
  const uint8_t* at = packet->data + 4;
  uint8_t sub = 0;
  // Subindex types have one extra byte before the timestamp, which shifts the timestamp and the
  // value by one.
  if (isSubindexType(type)) sub = *at++;
  // The first four timestamp bytes form the high half and the next four the low half.
  uint64_t stamp = ((uint64_t)aUEI_RetrieveInt(at) << 32) | aUEI_RetrieveInt(at + 4);
  at += 8;
  uint32_t v = 0;
  // The value field is one, two or four bytes, chosen by type.
  switch (type) {
    case STREAM_PACKET_U8: case STREAM_PACKET_SUBINDEX_U8: v = at[0]; break;
    case STREAM_PACKET_U16: case STREAM_PACKET_SUBINDEX_U16: v = aUEI_RetrieveShort(at); break;
    default: v = aUEI_RetrieveInt(at); break;
  }
  // Each output pointer is optional, which lets the filter ask for the value alone.
  if (timestamp) *timestamp = stamp;
  if (value) *value = v;
  if (subindex) *subindex = sub;
  return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high) *high = (uint32_t)(timestamp >> 32);
  if (low) *low = (uint32_t)timestamp;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command,
                                                   uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
  // std::mutex is not recursive, so callers that already hold streamLock pass lock false.
  std::unique_lock<std::mutex> hold(m_impl->streamLock, std::defer_lock);
  if (lock) hold.lock();
  const uint8_t wanted[5] = {module, command, option, index, subindex};
  std::vector<uint64_t> keys;
  for (const auto& entry : m_impl->streams) {
    bool match = true;
    // STREAM_ANY in the query matches any element, but a concrete query element matches only that
    // value. This lets a query with subindex STREAM_ANY find both the registration key and the
    // concrete keys created from its samples.
    for (int e = 0; e < 5 && match; e++)
      match = wanted[e] == STREAM_ANY ||
              wanted[e] == getStreamKeyElement(entry.first, (STREAM_KEY)e);
    if (match) keys.push_back(entry.first);
  }
  return keys;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  if (value == nullptr) return aErrParam;
  std::lock_guard<std::mutex> hold(m_impl->streamLock);
  auto entry = m_impl->streams.find(createStreamKey(module, command, option, index, subindex));
  if (entry == m_impl->streams.end()) return aErrNotFound;
  *value = entry->second.value;
  if (!entry->second.fresh) return aErrStreamStale;
  entry->second.fresh = false;
  return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           uint32_t* count) {
  // Queries need a running link, and a zero capacity is refused before anything is counted.
  if (!isConnected()) return aErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return aErrParam;
  std::lock_guard<std::mutex> hold(m_impl->streamLock);
  size_t filled = 0, found = 0;
  for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
    // Registration keys are skipped, so only concrete sampled keys are reported.
    if (sHasWildcard(key)) continue;
    // found counts every match but entries stops at capacity. For example, 5 matches with capacity
    // 3 deliver 3 entries, set *count to 3 and return aErrSize.
    if (found++ < capacity) entries[filled++] = {key, m_impl->streams[key].value};
  }
  *count = (uint32_t)filled;
  return found > capacity ? aErrSize : aErrNone;
}

aErr Link::setStreamFilter(bool install) {
  impl& link = *m_impl;
  if (install) {
    if (link.linkId == 0) return aErrConnection;
    if (link.filterLinkId != 0 && link.filterLinkId != link.linkId) stopStreams();
    // The filter's reference is this impl, so the filter must leave before the impl goes.
    aErr err = sharedLinkFilterJoin(link.linkId, sStreamFilter, &link);
    if (err != aErrNone) return err;
    link.filterLinkId = link.linkId;
    // The worker starts only once. Its future comes from stopSignal, whose future can be taken
    // once per promise; stopStreams replaces the promise after joining.
    if (!link.worker.joinable())
      link.worker = std::thread(sWorker, &link, link.stopSignal.get_future());
    return aErrNone;
  }
  if (link.linkId == 0 && link.filterLinkId == 0) return aErrConnection;
  stopStreams();
  return aErrNone;
}

// Removes the filter, forgets every stream and ends the worker. Calls still
// queued are released without running.
void Link::stopStreams() {
  impl& link = *m_impl;
  // Leaving first stops the input thread from calling sStreamFilter on this impl before the map is
  // cleared and the worker ends.
  if (link.filterLinkId) sharedLinkFilterLeave(link.filterLinkId, &link);
  link.filterLinkId = 0;
  {
    std::lock_guard<std::mutex> hold(link.streamLock);
    link.streams.clear();
  }
  // A callback that unsubscribes the last stream cannot wait for its own thread.
  if (!link.worker.joinable() || link.worker.get_id() == std::this_thread::get_id()) return;
  // Setting the promise makes the worker's next poll see ready. The worker finishes its current
  // drain before join returns.
  link.stopSignal.set_value();
  link.worker.join();
  // A fresh promise lets a later setStreamFilter start a new worker with a new future.
  link.stopSignal = std::promise<void>();
  asyncPacket call;
  while (link.callbacks.pop(call)) call = asyncPacket();
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback callback, void* ref) {
  // Module addresses must be even, and a wildcard module is refused.
  if ((module & 1) || module == STREAM_ANY) return aErrParam;
  // Every registration is stored with subindex STREAM_ANY, so it matches samples of any subindex.
  uint64_t key = createStreamKey(module, command, option, index, STREAM_ANY);
  bool empty;
  {
    std::lock_guard<std::mutex> hold(m_impl->streamLock);
    if (enable) {
      // Registering the same key again replaces its callback and reference.
      StreamEntry& entry = m_impl->streams[key];
      entry.key = key;
      entry.callback = callback;
      entry.reference = ref;
      entry.subscribed = true;
    } else {
      // Disabling removes the registration and every concrete key created from its samples.
      for (uint64_t k : filterActiveStreamKeys(module, command, option, index, STREAM_ANY, false))
        m_impl->streams.erase(k);
    }
    empty = m_impl->streams.empty();
  }
  // The filter is installed or removed outside streamLock because stopStreams takes that lock
  // itself.
  aErr err = setStreamFilter(!empty);
  if (err == aErrNone) err = tellDeviceStream(key, enable);
  // On failure the matching keys are removed, and the filter and worker stop if nothing else stays
  // registered.
  if (err != aErrNone) {
    {
      std::lock_guard<std::mutex> hold(m_impl->streamLock);
      for (uint64_t k : filterActiveStreamKeys(module, command, option, index, STREAM_ANY, false))
        m_impl->streams.erase(k);
      empty = m_impl->streams.empty();
    }
    if (empty && m_impl->filterLinkId) stopStreams();
  }
  return err;
}

// Asks the device to start or stop streaming the key's UEI to this link.
aErr Link::tellDeviceStream(uint64_t key, bool enable) {
  const uint8_t module = getStreamKeyElement(key, STREAM_KEY_MODULE);
  uei request{};
  request.module = module;
  request.command = kCmdStream;
  // The key is sent as its low 32 bits, so the subindex is not part of the request.
  request.option = (uint8_t)((enable ? kStreamEnableOption : kStreamDisableOption) | ueiOPTION_SET);
  request.specifier = ueiSPECIFIER_REQUEST;
  request.value.intVal = (uint32_t)key;
  request.type = ueiTypeInt;
  aErr err = sendUEI(request);
  if (err == aErrNone)
    err = receiveUEI(module, kCmdStream, (uint8_t)(request.option | ueiOPTION_SETREPLY), 0, &request);
  // An error reply's byte value is returned as the result.
  if (err == aErrNone && (request.specifier & ueiREPLY_ERROR)) err = request.value.byteVal;
  return err;
}

// After the link was rebuilt: the filter is in place again and the device,
// which forgot the old connection's subscriptions, is asked for each again.
// The values already held stay until fresh samples replace them.
aErr Link::restoreStreams() {
  impl& link = *m_impl;
  std::vector<uint64_t> subscribed;
  {
    std::lock_guard<std::mutex> hold(link.streamLock);
    // Keys are copied under the lock and the lock is released before tellDeviceStream. Each
    // request waits for a reply while the filter on the input thread needs the lock.
    for (const auto& entry : link.streams)
      if (entry.second.subscribed) subscribed.push_back(entry.first);
  }
  // Without a joined filter there are no registrations to restore.
  if (link.filterLinkId == 0) return aErrNone;
  aErr err = sharedLinkFilterRestore(link.filterLinkId);
  for (uint64_t key : subscribed) {
    aErr told = tellDeviceStream(key, true);
    // Every key is asked for again even after a failure; the first error is kept.
    if (err == aErrNone) err = told;
  }
  return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
  // With no callback the entry only keeps values for getStreamValue and getStreamStatus.
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (state == nullptr) return aErrParam;
  uei request{};
  request.module = module;
  request.command = kCmdStream;
  request.option = kStreamEnableOption | ueiOPTION_GET;
  request.specifier = ueiSPECIFIER_REQUEST;
  request.type = ueiTypeVoid;
  aErr err = sendUEI(request);
  // The reply is awaited with the plain enable option and specifier 0.
  if (err == aErrNone) err = receiveUEI(module, kCmdStream, kStreamEnableOption, 0, &request);
  if (err != aErrNone) return err;
  if (request.specifier & ueiREPLY_ERROR) return request.value.byteVal;
  *state = request.value.byteVal;
  return aErrNone;
}

}  // namespace Quorvelle
}  // namespace Telmorix
