#pragma once
// Link record and table entry, shared by the link engine's source files only.
#include <atomic>
#include <cstdint>
#include <memory>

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

  aThread* inThread = nullptr;
  aThread* outThread = nullptr;
  aStreamRef stream = nullptr;

  // Input thread only (Stop resets the assembly packet after joining).
  aPacket* assembly = nullptr;
  std::atomic<uint32_t> syncState{kSyncStateIdle};
  std::atomic<uint8_t> syncAddress{1};
  std::atomic<uint32_t> syncBursts{0};  // bursts sent since aLink_Sync asked (it reads them)
  uint64_t lastByteMS = 0;   // monotonic time of the last received byte (taken when idle)
  bool byteSinceIdle = false;  // a byte came since the last read that found none
  uint64_t lastBurstMS = 0;  // monotonic time of the last synchronisation burst
  uint32_t probes = 0;       // liveness queries whose answer is still due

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

// Records a packet's wire bytes in the link's packet log when it is enabled.
void sLinkLogPacket(aLinkRecord* link, uint8_t direction, const aPacket* packet);
