// The input and output threads of a link: framing, synchronisation,
// heartbeats, liveness, and writing queued packets to the stream.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
// The input thread stays out of the way of callers that read for themselves
// for this long after the last one began (and looks again this often while
// one reads).
#define kStandAsideMS 5
// How long it waits for a caller it has just handed a packet to.
#define kHandBackMS 1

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
  if (!consumed && !sHeartbeat(link, packet)) {
    result = sQueueIn(link, packet);
    link->delivered = true;
  }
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

namespace {

// One read of the stream and what it brings (the read gate held); the read's
// result.
aErr sReadOnce(aLinkRecord* link) {
  uint8_t b = 0;
  aErr result = aStream_Read(link->stream, &b, 1);
  if (result == aErrNone) sReadByte(link, b);
  else if (result == aErrNotReady) sIdle(link);
  else link->status.store(linkStatusIOError);
  return result;
}

void sFutexWait(std::atomic<int>* word, int seen, uint32_t ms) {
  timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, seen, &wait, nullptr, 0);
}

// A caller waiting for a reply reads for itself when it finds the gate free.
// In a request-reply exchange the caller is back within microseconds of its
// last reply, so the input thread stands aside while callers read and for a
// short while after, rather than winning every next read and handing each
// reply over with a wake-up. True when it stood aside (it then looks again).
bool sStandAside(aLinkRecord* link, int* seen) {
  const int reads = link->callerReads.load();
  if (reads == *seen) return false;
  *seen = reads;
  sFutexWait(&link->callerReads, reads, kStandAsideMS);
  return true;
}

// After the input thread has handed over a packet while a caller that wanted
// to read waits, it gives that caller a moment to come back and read for
// itself. Only then: a caller still waiting for its packet is not held up.
void sHandBack(aLinkRecord* link, bool delivered, int seen) {
  if (delivered && link->callerAsked.exchange(false)) sFutexWait(&link->callerReads, seen, kHandBackMS);
}

struct CallerRead {
  aLinkRecord* link;
  std::unique_lock<std::mutex> gate;
};

// One read by a waiting caller; false (the gate let go) once it should leave
// reading to the input thread.
bool sCallerReadStep(void* ref) {
  CallerRead* reader = static_cast<CallerRead*>(ref);
  aLinkRecord* link = reader->link;
  if (link->running.load() && !link->filtered.load()) {
    const aErr result = sReadOnce(link);
    if (result == aErrNone || result == aErrNotReady) return true;
  }
  reader->gate.unlock();
  return false;
}

}  // namespace

aPacket* sLinkAwaitFirst(aLinkRecord* link, aPacketFifo queue, aLinkPacketFilter test, void* ref,
                         uint64_t msTimeout) {
  if (!link->callersRead.load()) return aPacketFifo_AwaitFirst(queue, test, ref, msTimeout);
  CallerRead reader{link, std::unique_lock<std::mutex>(link->readGate, std::try_to_lock)};
  if (!reader.gate.owns_lock()) {
    link->callerAsked.store(true);
    return aPacketFifo_AwaitFirst(queue, test, ref, msTimeout);
  }
  // Running and the input thread's start are asked under the gate: the input
  // thread takes it once more before it ends, and the stream outlives it.
  if (!link->running.load() || !link->inAlive.load() || link->filtered.load()) {
    reader.gate.unlock();
    return aPacketFifo_AwaitFirst(queue, test, ref, msTimeout);
  }
  link->callerReads.fetch_add(1);
  return aPacketFifo_AwaitFirstPumping(queue, test, ref, msTimeout, sCallerReadStep, &reader);
}

void* sInPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  {
    std::lock_guard<std::mutex> gate(link->readGate);
    link->syncAddress.store(1);
    link->lastByteMS = sLinkNowMS();
    link->byteSinceIdle = false;
    link->lastBurstMS = 0;
    link->probes = 0;
    link->syncState.store(kSyncStateIdle);
  }
  link->status.store(linkStatusRunning);
  link->inAlive.store(true);
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u input thread started\n", link->id);
  int seen = link->callerReads.load();
  while (link->running.load()) {
    if (sStandAside(link, &seen)) continue;
    aErr result = aErrNone;
    bool delivered = false;
    {
      std::unique_lock<std::mutex> gate(link->readGate, std::try_to_lock);
      if (!gate.owns_lock()) {  // a caller reads and waits for its reply
        sFutexWait(&link->callerReads, seen, kStandAsideMS);
        continue;
      }
      result = sReadOnce(link);
      delivered = link->delivered;
      link->delivered = false;
    }
    sHandBack(link, delivered, seen);
    if (result != aErrNone && result != aErrNotReady)
      for (int paused = 0; paused < kReadFailurePauseMS && link->running.load(); paused += kPauseStepMS)
        aTime_MSSleep(kPauseStepMS);
  }
  // Waits for a caller still reading: the link's stream may go once this thread ends.
  { std::lock_guard<std::mutex> gate(link->readGate); }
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

// A pooled batch takes another packet while one of the largest size still fits.
bool sBatchHasRoom(size_t used) { return used + aPACKETMAXBYTES <= kBatchBytes; }

aErr sWriteOne(aLinkRecord* link, const aPacket* packet) {
  uint8_t bytes[aPACKETMAXBYTES];
  size_t length = sAppend(bytes, 0, packet);
  return length > 0 ? aStream_Write(link->stream, bytes, length) : aErrNone;
}

// One stream write (the write gate held). Only the first packet of a batch is
// logged, before the write so that a reply is never logged before its request.
void sWriteBatch(aLinkRecord* link, const aPacket* first, const uint8_t* batch, size_t used) {
  sLinkLogPacket(link, aLINK_LOG_SENT, first);
  aErr result = used > 0 ? aStream_Write(link->stream, batch, used) : aErrNone;
  link->writeFailing.store(result != aErrNone);
  if (result != aErrNone)
    aQuorvelleTrace(aDEBUG_LINK, "aLink: %u write failed: %s\n", link->id, aError_GetErrorText(result));
}

// Writes packets in order: pooled, as batches; otherwise one write each.
void sWriteRun(aLinkRecord* link, const aPacket* const* packets, size_t count) {
  const bool pooled = link->pooled.load();
  uint8_t batch[kBatchBytes];
  for (size_t i = 0; i < count;) {
    const aPacket* first = packets[i++];
    size_t used = sAppend(batch, 0, first);
    while (pooled && i < count && sBatchHasRoom(used)) used = sAppend(batch, used, packets[i++]);
    sWriteBatch(link, first, batch, used);
  }
}

// Takes what one write carries off the queue (the write gate held) and writes it.
void sWriteQueued(aLinkRecord* link, aPacketFifo queue) {
  aPacket* first = aPacketFifo_Get(queue);
  if (first == nullptr) return;
  uint8_t batch[kBatchBytes];
  size_t used = sAppend(batch, 0, first);
  if (link->pooled.load()) {
    while (sBatchHasRoom(used)) {
      aPacket* next = aPacketFifo_Get(queue);
      if (next == nullptr) break;
      used = sAppend(batch, used, next);
      aPacket_Destroy(&next);
    }
  }
  sWriteBatch(link, first, batch, used);
  aPacket_Destroy(&first);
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

bool sRunning(void* ref) { return static_cast<aLinkRecord*>(ref)->running.load(); }

}  // namespace

bool sLinkWriteNow(aLinkRecord* link, const aPacket* const* packets, size_t count) {
  if (count == 0 || !link->running.load() || !link->outAlive.load() || link->writeFailing.load()) return false;
  std::unique_lock<std::mutex> gate(link->writeGate, std::try_to_lock);
  // Running is asked again under the gate: the output thread takes the gate
  // once it has seen the flag cleared, and the stream outlives it.
  if (!gate.owns_lock() || !link->running.load() || aPacketFifo_GetLength(link->outQueue.load()) != 0)
    return false;
  sWriteRun(link, packets, count);
  return true;
}

void sLinkWakeOutput(aLinkRecord* link) {
  aPacketFifo_WakeWaiters(link->outQueue.load());
  link->callerReads.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<int*>(&link->callerReads), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void sLinkWakeInput(aLinkRecord* link) {
  // Asked under the write gate while running: the stream outlives the output
  // thread, which takes the gate once it has seen running cleared.
  std::lock_guard<std::mutex> gate(link->writeGate);
  if (link->running.load()) aStream_Wake(link->stream);
}

void* sOutPipeProcess(void* arg) {
  aLinkRecord* link = static_cast<aLinkRecord*>(arg);
  link->writeFailing.store(false);  // a new start may have a new stream
  link->outAlive.store(true);
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u output thread started\n", link->id);
  const aPacketFifo queue = link->outQueue.load();
  while (link->running.load()) {
    if (!aPacketFifo_AwaitNotEmpty(queue, kOutputWaitMS, sRunning, link)) continue;
    std::lock_guard<std::mutex> gate(link->writeGate);
    sWriteQueued(link, queue);
  }
  {
    // Also waits for a caller still writing: the link's stream may go once this thread ends.
    std::lock_guard<std::mutex> gate(link->writeGate);
    sDrainAtStop(link, queue);
  }
  aQuorvelleTrace(aDEBUG_LINK, "aLink: %u output thread ended\n", link->id);
  return nullptr;
}
