// Packet operations on a link id, the user filter, pooling and the packet
// debug log of a link.
#include "aLink_Internal.h"

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) { return aLink_PutPackets(id, &packet, 1); }

// Written at once by the calling thread when the link is idle, which spares
// the hand-over to the output thread and its wake-up; queued as one run
// otherwise, for the output thread to write in order.
aErr aLink_PutPackets(uint32_t id, const aPacket* const* packets, size_t count) {
  aLinkRecordRef link = sGetLink(id);
  if (!link || (count > 0 && packets == nullptr)) return aErrParam;
  for (size_t i = 0; i < count; i++)
    if (!aVALIDPACKET(packets[i])) return aErrParam;
  if (count == 0) return aErrNone;
  aErr result = aErrNone;
  if (!sLinkWriteNow(link.get(), packets, count))
    result = aPacketFifo_PutRun(link->outQueue.load(), packets, count, aLINK_PUT_WAIT_MS, nullptr);
  if (result == aErrNone)
    aQuorvelleTrace(aDEBUG_PACKETS, "aLink: %u put %zu packet(s), first to %u, %u bytes\n", id, count,
                    packets[0]->address, packets[0]->length);
  return result;
}

aPacket* aLink_GetPacket(uint32_t id) {
  aLinkRecordRef link = sGetLink(id);
  return link ? aPacketFifo_Get(link->inQueue.load()) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t id, uint64_t msTimeout) {
  aLinkRecordRef link = sGetLink(id);
  return link ? aPacketFifo_Await(link->inQueue.load(), msTimeout) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t id, aLinkPacketFilter test, void* ref) {
  aLinkRecordRef link = sGetLink(id);
  return link ? aPacketFifo_GetFirst(link->inQueue.load(), test, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t id, aLinkPacketFilter test, void* ref, uint64_t msTimeout) {
  aLinkRecordRef link = sGetLink(id);
  // Without a test the queue answers none at once: do not ask it until the deadline.
  if (!link || test == nullptr) return nullptr;
  uint64_t now = sLinkNowMS();
  const uint64_t deadline = msTimeout > UINT64_MAX - now ? UINT64_MAX : now + msTimeout;
  aPacket* found = nullptr;
  // The input queue may be replaced by a reset meanwhile: ask the current one.
  while (link->running.load() && link->status.load() == linkStatusRunning && now < deadline) {
    found = sLinkAwaitFirst(link.get(), link->inQueue.load(), test, ref, deadline - now);
    if (found != nullptr) break;
    now = sLinkNowMS();
  }
  return found;
}

size_t aLink_DrainPackets(uint32_t id, aLinkPacketFilter test, void* ref) {
  aLinkRecordRef link = sGetLink(id);
  return link ? aPacketFifo_DrainPackets(link->inQueue.load(), test, ref) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aLinkPacketFilter filter, void* ref) {
  aLinkRecordRef link = sGetLink(id);
  if (!link || link->filterLock == nullptr) return aErrParam;
  aMutex_Lock(link->filterLock);
  link->filter = filter;
  link->filterRef = filter != nullptr ? ref : nullptr;
  link->filtered.store(filter != nullptr);
  aMutex_Unlock(link->filterLock);
  return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool on) {
  aLinkRecordRef link = sGetLink(id);
  if (!link) return aErrParam;
  link->pooled.store(on);
  return aErrNone;
}

aErr aLink_SetSilenceLimit(uint32_t id, uint32_t milliseconds) {
  aLinkRecordRef link = sGetLink(id);
  if (!link) return aErrParam;
  link->silenceLimitMS.store(milliseconds);
  return aErrNone;
}

// ---------------------------------------------------------------------------
// Packet debug log

namespace {

// The link's log lock (made with the record; none only when that failed).
aMutex* sLogLock(aLinkRecord* link) { return link->logLock.load(); }

}  // namespace

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int64_t size) {
  aLinkRecordRef link = sGetLink(id);
  if (!link || size > aLINK_LOG_MAX_SIZE) return aErrParam;
  aMutex* lock = sLogLock(link.get());
  if (lock == nullptr) return aErrResource;
  aMutex_Lock(lock);
  aErr result = aErrNone;
  if (link->log.load() != nullptr) result = aErrBusy;
  else link->logSize = size < 0 ? 0 : size;
  aMutex_Unlock(lock);
  return result;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
  aLinkRecordRef link = sGetLink(id);
  if (!link) return aErrParam;
  aMutex* lock = sLogLock(link.get());
  if (lock == nullptr) return aErrResource;
  aMutex_Lock(lock);
  aErr result = aErrNone;
  aPacketLog* log = link->log.load();
  if (log == nullptr) {
    log = aPacketLog_Create(static_cast<uint32_t>(link->logSize ? link->logSize : aLINK_LOG_DEFAULT_SIZE));
    if (log == nullptr) result = aErrResource;
    else link->log.store(log);
  }
  if (log != nullptr) log->enabled = true;
  aMutex_Unlock(lock);
  return result;
}

namespace {

// Runs op on the link's log under its lock; aErrParam / aErrNotReady when the
// link or its log is missing.
template <typename Op>
aErr sWithLog(uint32_t id, Op op) {
  aLinkRecordRef link = sGetLink(id);
  if (!link) return aErrParam;
  aMutex* lock = link->logLock.load();
  if (lock == nullptr) return aErrNotReady;
  aMutex_Lock(lock);
  aPacketLog* log = link->log.load();
  aErr result = log != nullptr ? op(log) : aErrNotReady;
  aMutex_Unlock(lock);
  return result;
}

}  // namespace

aErr aLink_PacketDebug_Disable(uint32_t id) {
  return sWithLog(id, [](aPacketLog* log) {
    log->enabled = false;
    return aErrNone;
  });
}

aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* dest) {
  return sWithLog(id, [&](aPacketLog* log) { return aPacketLog_Get(log, direction, length, dest); });
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint8_t length, const uint8_t* bytes) {
  return sWithLog(id, [&](aPacketLog* log) { return aPacketLog_Put(log, direction, length, bytes); });
}
