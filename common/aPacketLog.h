#pragma once
// Packet debug log: a fixed-size ring of variable-length records in memory
// (direction byte, length byte, payload), and a logger thread that copies the
// records of a link into a text file.
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aFile.h"

// The ring has no lock of its own: the link guards every access with its
// packet log lock.
struct aPacketLog {
  bool enabled;
  uint8_t* buffer;
  uint32_t size;
  uint32_t readIndex;   // oldest record
  uint32_t writeIndex;  // where the next record begins
};

// A new empty, disabled log of size bytes; nullptr when memory cannot be had.
aPacketLog* aPacketLog_Create(uint32_t size);
// Appends one record, dropping the oldest records as needed; aErrOverrun when
// the record can never fit (length + 2 >= size); aErrParam without a log or
// without bytes for a nonzero length.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes);
// Takes the oldest record. *length holds the capacity of dest on entry and the
// record's length on return. aErrNotFound when empty; aErrOverrun (direction and
// length reported, nothing taken) when the record is longer than the capacity.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* dest);
// Releases the log and sets *log to nullptr; aErrNone also when already none.
aErr aPacketLog_Destroy(aPacketLog** log);

// One text line for a record: length, ">" (sent) or "<" (anything else), then
// the payload as raw characters for notes or as "0x%X " per byte, then CR LF.
// Writes at most capacity bytes (no terminator) and returns the line's length.
size_t aPacketLog_FormatLine(char* out, size_t capacity, uint8_t direction, uint32_t length,
                             const uint8_t* bytes);

// Logger thread: calls callback(file, link id) over and over while enabled.
// The callback writes at most one record and returns true when it did; after a
// false answer (nothing to write) the thread sleeps aLOGGER_IDLE_MS.
//
// Threads: a logger is created, enabled, disabled and destroyed by one thread
// at a time; the callback runs on the logger's own thread. The logger holds
// only a link id, never a link: once the link is gone its reads just fail.
#define aLOGGERCHECK 0xDEED
#define aLOGGER_IDLE_MS 5
// Longest time a stopping logger spends writing out what is still in the log.
#define aLOGGER_DRAIN_MS 10000
typedef bool (*aLoggerCallback)(aFileHandle file, uint32_t linkId);
struct aLogger;
#define aVALIDLOGGER(l) ((l) != nullptr && aLogger_IsValid(l))
bool aLogger_IsValid(const aLogger* logger);

// Opens path for appending, unbuffered; the logger is not running yet.
// nullptr when the file cannot be opened or memory cannot be had.
aLogger* aLogger_Create(uint32_t linkId, aLoggerCallback callback, const char* path);
// aErrParam for an invalid logger; aErrResource when the thread cannot start.
aErr aLogger_Enable(aLogger* logger);
// Stops the thread after it has written out every record still waiting (until
// the callback finds nothing, at most aLOGGER_DRAIN_MS), and joins it. Stop the
// recording first (aLink_PacketDebug_Disable) for the file to end exactly at
// the last recorded packet. aErrNone when not running, and when called from the
// logger's own thread (nothing happens then); aErrUnknown when the join fails.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file and releases the logger (handle set to nullptr)
// when disabling succeeded; returns the disable result. Nothing for an invalid
// logger (aErrNone); aErrBusy from the logger's own thread.
aErr aLogger_Destroy(aLogger** logger);

// The logging callback for a link: takes one record from the link's packet log
// and writes its line; false when there was none (or the link or its log is
// gone). Its buffer holds the longest possible record, so no record is ever
// stuck in the ring.
bool aLink_PacketDebug_LogCallback(aFileHandle file, uint32_t linkId);
