/*
 * Keeps a link's packet records in a fixed-size ring buffer in memory and copies them to a text
 * file on a background thread. aPacketLog_Put appends records (direction byte, length byte,
 * payload) and evicts whole records from the oldest end when room runs out; aPacketLog_Get removes
 * them oldest first. A logger thread calls its callback over and over;
 * aLink_PacketDebug_LogCallback takes one record through aLink_PacketDebug_Read, formats it with
 * aPacketLog_FormatLine and appends the line to the file. The ring has no lock of its own, and
 * aLogger_Destroy disables the logger before releasing it.
 */
#include "aPacketLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "aLink.h"
#include "aThread.h"
#include "aTime.h"

namespace {

// Adding size before subtracting keeps the unsigned arithmetic from wrapping: with size 10, write
// 2 and read 8, (2 + 10 - 8) % 10 gives 4 bytes used.
uint32_t sUsed(const aPacketLog* log) {
  return (log->writeIndex + log->size - log->readIndex) % log->size;
}

uint32_t sFree(const aPacketLog* log) { return log->size - sUsed(log); }

// Callers pass positions such as readIndex + 2 + i that can run past the end; the modulo wraps
// them to the start of the buffer.
uint8_t sByteAt(const aPacketLog* log, uint32_t index) { return log->buffer[index % log->size]; }

void sDropOldest(aPacketLog* log) {
  // The byte after the direction is the payload length, so 2 + length jumps to the start of the
  // next record; this is called only while a record exists.
  uint8_t length = sByteAt(log, log->readIndex + 1);
  log->readIndex = (log->readIndex + 2u + length) % log->size;
}

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
  // Size 0 is refused because every index is reduced modulo size.
  if (size == 0) return nullptr;
  aPacketLog* log = new (std::nothrow) aPacketLog{};
  if (log == nullptr) return nullptr;
  log->buffer = static_cast<uint8_t*>(std::malloc(size));
  if (log->buffer == nullptr) {
    delete log;
    return nullptr;
  }
  log->size = size;
  return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint8_t length, const uint8_t* bytes) {
  if (log == nullptr || log->buffer == nullptr || (length > 0 && bytes == nullptr)) return aErrParam;
  // need is at most 257, since length is one byte.
  const uint32_t need = length + 2u;
  // A record never fills the ring completely, so full and empty stay apart.
  while (need < log->size && sFree(log) <= need) sDropOldest(log);
  // Reached with no room only when need >= size: for size 10 and need 10, the loop is skipped and
  // free 10 <= 10 gives aErrOverrun.
  if (sFree(log) <= need) return aErrOverrun;
  // Each byte advances with wrap, so a record may straddle the end of the buffer.
  log->buffer[log->writeIndex] = direction;
  log->writeIndex = (log->writeIndex + 1) % log->size;
  log->buffer[log->writeIndex] = length;
  log->writeIndex = (log->writeIndex + 1) % log->size;
  for (uint32_t i = 0; i < length; i++) {
    log->buffer[log->writeIndex] = bytes[i];
    log->writeIndex = (log->writeIndex + 1) % log->size;
  }
  return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* dest) {
  if (log == nullptr || log->buffer == nullptr || direction == nullptr || length == nullptr)
    return aErrParam;
  // Because a record never fills the ring, equal indexes can only mean that it is empty.
  if (log->readIndex == log->writeIndex) return aErrNotFound;
  const uint32_t capacity = *length;
  const uint8_t recordLength = sByteAt(log, log->readIndex + 1);
  *direction = sByteAt(log, log->readIndex);
  *length = recordLength;
  // readIndex is left untouched, so the same record is returned again to a call with a larger
  // buffer.
  if (recordLength > capacity) return aErrOverrun;
  if (recordLength > 0 && dest == nullptr) return aErrParam;
  // Reading through sByteAt joins a record that wraps past the end into one contiguous run in
  // dest.
  for (uint32_t i = 0; i < recordLength; i++) dest[i] = sByteAt(log, log->readIndex + 2 + i);
  log->readIndex = (log->readIndex + 2u + recordLength) % log->size;
  return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
  if (log == nullptr || *log == nullptr) return aErrNone;
  (*log)->enabled = false;
  std::free((*log)->buffer);
  delete *log;
  *log = nullptr;
  return aErrNone;
}

size_t aPacketLog_FormatLine(char* out, size_t capacity, uint8_t direction, uint32_t length,
                             const uint8_t* bytes) {
  size_t used = 0;
  // Every byte is counted even after capacity is reached, so the return value is the full line
  // length and a result above capacity shows truncation.
  auto append = [&](const char* text, size_t n) {
    for (size_t i = 0; i < n; i++, used++)
      if (used < capacity) out[used] = text[i];
  };
  char piece[16];
  // The prefix fits in piece: at most 10 digits plus " > " makes 13 characters, under 16.
  int n = std::snprintf(piece, sizeof piece, "%u %s ", length, direction == aLINK_LOG_SENT ? ">" : "<");
  append(piece, static_cast<size_t>(n));
  for (uint32_t i = 0; i < length && bytes != nullptr; i++) {
    if (direction == aLINK_LOG_NOTE) {
      append(reinterpret_cast<const char*>(&bytes[i]), 1);
    } else {
      // Each byte takes at most 5 characters, as in "0xFF ".
      n = std::snprintf(piece, sizeof piece, "0x%X ", bytes[i]);
      append(piece, static_cast<size_t>(n));
    }
  }
  append("\r\n", 2);
  return used;
}

// ---------------------------------------------------------------------------
// Logger thread

struct aLogger {
  uint32_t linkId;
  aLoggerCallback callback;
  aFileHandle file;
  aThread* thread;
  std::atomic<bool> running;
  uint16_t check;
};

namespace {

// Set only on a logger's own thread, so Disable and Destroy can tell when they are called from
// inside the callback and must not wait for their own thread.
thread_local const aLogger* tCurrentLogger = nullptr;

void* sLoggerProcess(void* arg) {
  aLogger* logger = static_cast<aLogger*>(arg);
  tCurrentLogger = logger;
  // A true answer means one record was written, so the callback runs again at once; the thread
  // sleeps only when nothing was waiting.
  while (logger->running.load()) {
    if (!logger->callback(logger->file, logger->linkId)) aTime_MSSleep(aLOGGER_IDLE_MS);
  }
  // Whatever was recorded before the stop still goes to the file.
  const uint64_t deadline = aTime_GetMSTicks() + aLOGGER_DRAIN_MS;
  // The drain ends at the first false answer or once the deadline passes, whichever comes first.
  while (logger->callback(logger->file, logger->linkId) && aTime_GetMSTicks() < deadline) {
  }
  tCurrentLogger = nullptr;
  return nullptr;
}

}  // namespace

bool aLogger_IsValid(const aLogger* logger) {
  return logger != nullptr && logger->check == aLOGGERCHECK;
}

aLogger* aLogger_Create(uint32_t linkId, aLoggerCallback callback, const char* path) {
  if (callback == nullptr || path == nullptr) return nullptr;
  aFileHandle file = aFile_Open(path, aFileModeAppend);
  if (file == nullptr) return nullptr;
  aLogger* logger = new (std::nothrow) aLogger{};
  if (logger == nullptr) {
    aFile_Close(&file);
    return nullptr;
  }
  // Unbuffered, so each line reaches the file as soon as it is written.
  aFile_SetUnbuffered(file);
  logger->linkId = linkId;
  logger->callback = callback;
  logger->file = file;
  logger->check = aLOGGERCHECK;
  return logger;
}

aErr aLogger_Enable(aLogger* logger) {
  if (!aVALIDLOGGER(logger)) return aErrParam;
  if (logger->running.load()) return aErrNone;
  // running is set before the thread starts, so the thread's loop does not end at once.
  logger->running.store(true);
  logger->thread = aThread_Create(sLoggerProcess, logger);
  if (logger->thread == nullptr) {
    logger->running.store(false);
    return aErrResource;
  }
  return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
  if (!aVALIDLOGGER(logger)) return aErrParam;
  // From the logger's own thread this returns at once, since waiting for that thread from itself
  // would never end.
  if (!logger->running.load() || tCurrentLogger == logger) return aErrNone;
  logger->running.store(false);
  return aThread_Destroy(&logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
  if (logger == nullptr || !aVALIDLOGGER(*logger)) return aErrNone;
  if (tCurrentLogger == *logger) return aErrBusy;  // cannot release the thread's own logger
  // When disabling fails, the logger, its file and its handle stay as they were.
  aErr result = aLogger_Disable(*logger);
  if (result != aErrNone) return result;
  aFile_Close(&(*logger)->file);
  (*logger)->check = 0;
  delete *logger;
  *logger = nullptr;
  return aErrNone;
}

bool aLink_PacketDebug_LogCallback(aFileHandle file, uint32_t linkId) {
  // Room for the longest record (255 payload bytes), so none is ever stuck.
  uint8_t payload[256];
  uint8_t direction = 0;
  // On entry length gives the capacity of payload; on return it holds the record's length.
  uint32_t length = sizeof payload;
  if (aLink_PacketDebug_Read(linkId, &direction, &length, payload) != aErrNone) return false;
  // Sized for the longest line: the prefix "256 > " fits in 8, each of up to 256 bytes takes at
  // most 5, and CR LF takes 2, so no line is cut short.
  char line[8 + 256 * 5 + 2];
  size_t n = aPacketLog_FormatLine(line, sizeof line, direction, length, payload);
  size_t written = 0;
  // The write result is not checked; the record has already left the ring, so a failed write loses
  // that line.
  aFile_Write(file, line, n, &written);
  return true;
}
