// The input and output threads of a link: framing, synchronisation,
// heartbeats, liveness, and writing queued packets to the stream.
#include "aLink_Internal.h"
#include "aTime.h"

namespace {

#define kReadFailurePauseMS 100
#define kPauseStepMS 5  // a pause notices a stop request this often
// A read time-out starts a new synchronisation burst only this long after the
// last one, so that a quickly polling stream neither floods a silent device
// nor cuts the answers to a burst short.
#define kSyncRetryMS 250
#define kOutputWaitMS 100
#define kBatchBytes 4096
#define kStopDrainMS 5000

const uint8_t kNoData = 0;

aErr sQueueOut(aLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data) {
  aPacket* packet = aPacket_CreateWithData(address, length, length ? data : &kNoData);
  if (packet == nullptr) return aErrMemory;
  aErr result = aPacketFifo_Put(link->outQueue.load(), packet);
  aPacket_Destroy(&packet);
  return result;
}

void sStartSync(aLinkRecord* link) {
  link->status.store(linkStatusSyncing);
  link->syncState.store(kSyncStateStart);
  aPacket_Reset(link->assembly);
  aErr result = aErrNone;
  for (int i = 0; i < kSyncBurst; i++) result = sQueueOut(link, aPACKETADDRQUERY, 0, nullptr);
  if (result == aErrNone) link->syncState.store(kSyncStateByte1);
  link->syncBursts.fetch_add(1);
  link->lastBurstMS = sLinkNowMS();
  link->probes = 0;
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u synchronisation burst\n", link->id);
}

void sSyncByte(aLinkRecord* link, uint8_t b) {
  switch (link->syncState.load()) {
    case kSyncStateByte1:
      if (b != 0 && (b & 1) == 0) {
        link->syncAddress.store(b);
        link->syncState.store(kSyncStateByte2);
      } else {
        sStartSync(link);
      }
      break;
    case kSyncStateByte2:
      link->syncState.store(b == 0 ? kSyncStateByte3 : kSyncStateStart);
      break;
    case kSyncStateByte3:
      link->syncState.store(b == link->syncAddress.load() ? kSyncStateByte4 : kSyncStateStart);
      break;
    case kSyncStateByte4:
      if (b == 0) {
        link->syncState.store(kSyncStateIdle);
        link->status.store(linkStatusRunning);
        aQuorvelleTrace(aDEBUG_LINK, "aLink: %u synchronised with module %u\n", link->id,
                        link->syncAddress.load());
      } else {
        link->syncState.store(kSyncStateStart);
      }
      break;
    default:  // start, idle or anything else
      sStartSync(link);
      break;
  }
}

// A caller collecting received packets holds the input thread back when it
// falls behind; packets nobody collects must not stop the link: then a full
// input queue releases its oldest packets (ones every waiting caller has
// already passed over) for the new one, and says so.
aErr sQueueIn(aLinkRecord* link, const aPacket* packet) {
  size_t evicted = 0;
  aErr result = aPacketFifo_PutEvicting(link->inQueue.load(), packet, aLINK_INPUT_WAIT_MS, &evicted);
  if (evicted > 0)
    aQuorvelleTrace(aDEBUG_LINK, "aLink: %u input queue full: released %zu uncollected packet(s)\n", link->id,
                    evicted);
  return result;
}

// A heartbeat is answered (to the same address, with v + 2) and never queued.
bool sHeartbeat(aLinkRecord* link, const aPacket* packet) {
  if (packet->length != 2 || packet->data[0] != 0) return false;
  const uint8_t answer[2] = {0, static_cast<uint8_t>(packet->data[1] + 2)};
  sQueueOut(link, packet->address, 2, answer);
  aQuorvelleTrace(aDEBUG_PACKETS, "aLink: %u heartbeat %u from %u\n", link->id, packet->data[1],
                  packet->address);
  return true;
}

// The answer to a liveness query is the engine's own; it reaches nobody else.
bool sProbeAnswer(aLinkRecord* link, const aPacket* packet) {
  if (link->probes == 0 || packet->length != 0) return false;
  link->probes = 0;
  return sLinkNowMS() - link->lastBurstMS <= link->silenceLimitMS.load();
}

aErr sHandlePacket(aLinkRecord* link) {
  aPacket* packet = link->assembly;
  if (!aPacket_IsComplete(packet)) return aErrNone;
  sLinkLogPacket(link, aLINK_LOG_RECEIVED, packet);
  bool consumed = sProbeAnswer(link, packet);
  if (!consumed) {
    aMutex_Lock(link->filterLock);
    if (link->filter != nullptr) consumed = link->filter(packet, link->filterRef);
    aMutex_Unlock(link->filterLock);
  }
  aErr result = aErrNone;
  if (!consumed && !sHeartbeat(link, packet)) result = sQueueIn(link, packet);
  aPacket_Reset(packet);
  return result;
}

// No byte within the stream's short wait.
void sIdle(aLinkRecord* link) {
  const uint64_t now = sLinkNowMS();
  if (link->byteSinceIdle) {
    // The last byte came at most one short wait ago: close enough for silence.
    link->lastByteMS = now;
    link->byteSinceIdle = false;
  }
  const uint32_t status = link->status.load();
  if (status == linkStatusSyncing || status == linkStatusIOError) {
    // A synchronisation just asked for (no burst yet) starts at once.
    if (link->syncState.load() == kSyncStateIdle || now - link->lastBurstMS >= kSyncRetryMS) sStartSync(link);
    return;
  }
  const uint32_t limit = link->silenceLimitMS.load();
  if (status != linkStatusRunning || limit == 0) return;
  const uint64_t silent = now - link->lastByteMS;
  if (silent >= limit) {
    aQuorvelleTrace(aDEBUG_LINK, "aLink: %u device silent for %llu ms\n", link->id,
                    static_cast<unsigned long long>(silent));
    sStartSync(link);
  } else if (silent >= limit / 2 && link->probes == 0 &&
             sQueueOut(link, aPACKETADDRQUERY, 0, nullptr) == aErrNone) {
    link->probes = 1;
    link->lastBurstMS = now;
  }
}

// Kept free of clock reads: it runs for every received byte.
void sReadByte(aLinkRecord* link, uint8_t b) {
  link->byteSinceIdle = true;
  if (link->status.load() == linkStatusSyncing) {
    sSyncByte(link, b);
    return;
  }
  aErr added = aPacket_AddByte(link->assembly, b);
  if (added != aErrNone || (link->assembly->address & 1) != 0) {
    aQuorvelleTrace(aDEBUG_LINK, "aLink: %u lost framing at byte 0x%02X\n", link->id, b);
    sStartSync(link);
    return;
  }
  if (sHandlePacket(link) != aErrNone) link->status.store(linkStatusError);
}

}  // namespace

void sLinkLogPacket(aLinkRecord* link, uint8_t direction, const aPacket* packet) {
  aMutex* lock = link->logLock.load();
  if (lock == nullptr || link->log.load() == nullptr) return;
  uint8_t bytes[aPACKETMAXBYTES];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return;
  aMutex_Lock(lock);
  aPacketLog* log = link->log.load();
  if (log != nullptr && log->enabled)
    aPacketLog_Put(log, direction, static_cast<uint8_t>(length), bytes);
  aMutex_Unlock(lock);
}

void* sInPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  link->syncAddress.store(1);
  link->lastByteMS = sLinkNowMS();
  link->byteSinceIdle = false;
  link->lastBurstMS = 0;
  link->probes = 0;
  link->syncState.store(kSyncStateIdle);
  link->status.store(linkStatusRunning);
  link->inAlive.store(true);
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u input thread started\n", link->id);
  while (link->running.load()) {
    uint8_t b = 0;
    aErr result = aStream_Read(link->stream, &b, 1);
    if (result == aErrNone) {
      sReadByte(link, b);
    } else if (result == aErrNotReady) {
      sIdle(link);
    } else {
      link->status.store(linkStatusIOError);
      for (int paused = 0; paused < kReadFailurePauseMS && link->running.load(); paused += kPauseStepMS)
        aTime_MSSleep(kPauseStepMS);
    }
  }
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u input thread ended\n", link->id);
  return nullptr;
}

namespace {

size_t sAppend(uint8_t* batch, size_t used, const aPacket* packet) {
  size_t length = 0;
  if (aPacket_GetBytes(packet, batch + used, kBatchBytes - used, &length) != aErrNone) return used;
  aQuorvelleTrace(aDEBUG_PACKETS, "aLink: write to %u, %u bytes\n", packet->address, packet->length);
  return used + length;
}

aErr sWriteOne(aLinkRecord* link, const aPacket* packet) {
  uint8_t bytes[aPACKETMAXBYTES];
  size_t length = sAppend(bytes, 0, packet);
  return length > 0 ? aStream_Write(link->stream, bytes, length) : aErrNone;
}

// Whatever is still queued at stop (the stop's force-route packet included)
// goes out, unless the device stops taking bytes: each failed write may have
// waited its whole time-out, so the first failure or the time budget drops
// the rest rather than holding the stop for minutes.
void sDrainAtStop(aLinkRecord* link, aPacketFifo queue) {
  const uint64_t deadline = sLinkNowMS() + kStopDrainMS;
  bool writing = true;
  while (aPacket* packet = aPacketFifo_Get(queue)) {
    if (writing && sWriteOne(link, packet) != aErrNone) writing = false;
    if (writing && sLinkNowMS() >= deadline) writing = false;
    aPacket_Destroy(&packet);
  }
  if (!writing)
    aQuorvelleTrace(aDEBUG_LINK, "aLink: %u dropped queued packets at stop\n", link->id);
}

}  // namespace

void* sOutPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  link->outAlive.store(true);
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u output thread started\n", link->id);
  uint8_t batch[kBatchBytes];
  const aPacketFifo queue = link->outQueue.load();
  while (link->running.load()) {
    aPacket* first = aPacketFifo_Await(queue, kOutputWaitMS);
    if (first == nullptr) continue;
    size_t used = sAppend(batch, 0, first);
    if (link->pooled.load()) {
      while (used + aPACKETMAXBYTES <= kBatchBytes) {
        aPacket* next = aPacketFifo_Get(queue);
        if (next == nullptr) break;
        used = sAppend(batch, used, next);
        aPacket_Destroy(&next);
      }
    }
    // Recorded before the write, so that a reply is never logged before its request.
    sLinkLogPacket(link, aLINK_LOG_SENT, first);
    aErr result = aStream_Write(link->stream, batch, used);
    if (result != aErrNone)
      aQuorvelleTrace(aDEBUG_LINK, "aLink: %u write failed: %s\n", link->id, aError_GetErrorText(result));
    aPacket_Destroy(&first);
  }
  sDrainAtStop(link, queue);
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u output thread ended\n", link->id);
  return nullptr;
}
