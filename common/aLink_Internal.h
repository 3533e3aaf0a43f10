#pragma once
// Link record and table entry, shared by the link engine's source files only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "aDefs.h"
#include "aLink.h"
#include "aMutex.h"
#include "aPacketLog.h"
#include "aThread.h"
#include "aTrace.h"

#define aLINKCHECK 0xCEED

// Module address queries in one synchronisation burst; two answers complete
// the handshake, the rest arrive after it.
#define kSyncBurst 6

enum syncState : uint32_t {
  kSyncStateIdle = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

// Shared by the table entry and every operation in progress on the link (see
// sGetLink), so that a link destroyed meanwhile is released only when the last
// of them lets go. Its locks live as long as the record: a thread that loaded
// a lock pointer may still take it after the link was destroyed.
struct aLinkRecord {
  aLinkRecord() = default;
  aLinkRecord(const aLinkRecord&) = delete;
  aLinkRecord& operator=(const aLinkRecord&) = delete;
  ~aLinkRecord();

  uint16_t check = 0;
  uint32_t id = 0;
  // Shared words polled across threads.
  std::atomic<bool> running{false};
  std::atomic<uint32_t> status{linkStatusInvalid};
  std::atomic<bool> inAlive{false};
  std::atomic<bool> outAlive{false};
  std::atomic<bool> pooled{false};
  std::atomic<aPacketFifo> inQueue{0};
  std::atomic<aPacketFifo> outQueue{0};
  std::atomic<uint32_t> silenceLimitMS{aLINK_SILENCE_LIMIT_MS};

  // Held by whoever writes to the stream: the output thread, or a caller that
  // writes its packets itself while the output queue is empty (sLinkWriteNow).
  // Packets leave the output queue only under it, so the wire keeps the
  // queue's order.
  std::mutex writeGate;
  // The last write failed: callers queue instead of writing themselves, so
  // that a device that takes nothing holds the output thread, not every put.
  std::atomic<bool> writeFailing{false};

  // Held by whoever reads the stream and runs the input side: the input
  // thread, or a caller waiting for a reply that reads for itself
  // (sLinkAwaitFirst), which spares the hand-over from the input thread and
  // its wake-up. The input thread only ever tries it, and stands aside while
  // callers read (see sInPipeProcess).
  std::mutex readGate;
  // Bumped by every caller that takes the read gate, and by a stop (a futex
  // word: the input thread waits on it while it stands aside).
  std::atomic<int> callerReads{0};
  // A caller wanted to read while the input thread held the gate.
  std::atomic<bool> callerAsked{false};
  // Callers may read for themselves on this link's kind of stream. Not on
  // USB: there the IN transfer and a writer's OUT transfers complete in the
  // same libusb event handling, which a separate input thread overlaps with
  // the caller's writes, and a caller doing both in turn is slower.
  std::atomic<bool> callersRead{true};
  // A user filter is installed: callers then leave reading to the input
  // thread, so that the filter keeps running there.
  std::atomic<bool> filtered{false};

  aThread* inThread = nullptr;
  aThread* outThread = nullptr;
  aStreamRef stream = nullptr;

  // Read-gate holder only (Stop resets the assembly packet after joining).
  aPacket* assembly = nullptr;
  std::atomic<uint32_t> syncState{kSyncStateIdle};
  std::atomic<uint8_t> syncAddress{1};
  std::atomic<uint32_t> syncBursts{0};  // bursts sent since aLink_Sync asked (it reads them)
  uint64_t lastByteMS = 0;   // monotonic time of the last received byte (taken when idle)
  bool byteSinceIdle = false;  // a byte came since the last read that found none
  uint64_t lastBurstMS = 0;  // monotonic time of the last synchronisation burst
  uint32_t probes = 0;       // liveness queries whose answer is still due
  bool delivered = false;    // a received packet went to the input queue or its waiter

  // Packet debug log; the lock guards the ring and its enabled mark.
  std::atomic<aPacketLog*> log{nullptr};
  std::atomic<aMutex*> logLock{nullptr};
  int64_t logSize = 0;

  // User filter, changed and called under its lock.
  aMutex* filterLock = nullptr;
  aLinkPacketFilter filter = nullptr;
  void* filterRef = nullptr;
};

typedef std::shared_ptr<aLinkRecord> aLinkRecordRef;

// The record of a link id (kept alive by the returned reference even when the
// link is destroyed meanwhile), or none.
aLinkRecordRef sGetLink(uint32_t id);

// The kind and identifier 0 (the device serial number for USB, TCP/IP and
// serial links) of a link table entry; false when the id is not in the table.
bool sLinkIdentity(uint32_t id, uint32_t* type, uint32_t* identifier0);

// Milliseconds of a monotonic clock, for deadlines and silence tracking.
uint64_t sLinkNowMS();

// Input and output thread entry points (argument: the link record).
void* sInPipeProcess(void* arg);
void* sOutPipeProcess(void* arg);

// Writes count packets from the calling thread, at once, when the link runs,
// its output thread is idle and nothing is queued before them; false (nothing
// written) otherwise, and the caller queues them. Written as the output thread
// would: pooled links in batches, others one packet per write; a write failure
// is traced and the packets are dropped.
bool sLinkWriteNow(aLinkRecord* link, const aPacket* const* packets, size_t count);

// Wakes the output thread, and the input thread when it stands aside, so
// that they notice a cleared running flag at once.
void sLinkWakeOutput(aLinkRecord* link);

// Ends the input thread's wait for bytes on a running link, so that it starts
// an asked-for synchronisation at once (kinds whose reads wait long, as USB's).
void sLinkWakeInput(aLinkRecord* link);

// Waits up to msTimeout for the first received packet that passes test, as
// aPacketFifo_AwaitFirst on the input queue, reading the stream itself while
// it may (the link runs, no user filter is installed and the input thread is
// not reading).
aPacket* sLinkAwaitFirst(aLinkRecord* link, aPacketFifo queue, aLinkPacketFilter test, void* ref,
                         uint64_t msTimeout);

// Records a packet's wire bytes in the link's packet log when it is enabled.
void sLinkLogPacket(aLinkRecord* link, uint8_t direction, const aPacket* packet);
