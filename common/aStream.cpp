// Stream layer: kind binding, read-back queue, exact and record reads.
#include "aStream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Process-wide wait shared by every stream; each load or store is one whole value, so no lock is
// needed to change it while streams are in use.
std::atomic<uint32_t> sIdleWait{aSTREAM_IDLE_WAIT_MS};

// Takes the oldest queued byte; false when the queue is empty.
bool sStreamGetBufferedChar(aStream* s, uint8_t* byte) {
  // This check also covers a queue that was never allocated (capacity 0), so the modulo below
  // never divides by zero.
  if (s->queued == 0) return false;
  *byte = s->queue[s->queueRead];
  s->queueRead = (s->queueRead + 1) % s->queueCapacity;
  s->queued--;
  return true;
}

// Replaces the ring by a larger area holding the queued bytes from position 0.
aErr sStreamGrowQueue(aStream* s) {
  // Storage grows by aSTREAMBUFCHUNK bytes each time: the first use gets 512 bytes, then 1024.
  // Example: capacity 512, queueRead 500, queued 511 copies 12 bytes from 500 onward, then 499
  // from 0, giving capacity 1024, read 0 and write 511.
  uint64_t capacity = s->queueCapacity + aSTREAMBUFCHUNK;
  uint8_t* area = static_cast<uint8_t*>(std::malloc(capacity));
  if (!area) return aErrMemory;
  uint64_t n = 0;
  if (s->queued > 0) {
    // The run from queueRead to the end of the old storage, cut to queued when the bytes do not
    // wrap; in that case the second copy moves 0 bytes.
    uint64_t first = s->queueCapacity - s->queueRead;
    if (first > s->queued) first = s->queued;
    std::memcpy(area, s->queue + s->queueRead, first);
    std::memcpy(area + first, s->queue, s->queued - first);  // wrapped run
    n = s->queued;
  }
  std::free(s->queue);
  s->queue = area;
  s->queueCapacity = capacity;
  s->queueRead = 0;
  s->queueWrite = n;
  return aErrNone;
}

// Pushes bytes back in order; they come out before anything get delivers next.
aErr sStreamRequeue(aStream* s, const uint8_t* bytes, uint64_t count) {
  // Each byte is appended at the tail, so the bytes come out first only when the queue was empty
  // before this call. Both callers requeue only after get has been reached, which happens only
  // with an empty queue.
  for (uint64_t i = 0; i < count; i++) {
    aErr e = aStreamBufferChar(s, bytes[i]);
    if (e != aErrNone) return e;
  }
  return aErrNone;
}

// One byte from the queue, else from get.
aErr sStreamTakeByte(aStream* s, uint8_t* byte) {
  // The queue is drained before get is asked, so pushed-back bytes always come out ahead of new
  // ones.
  if (sStreamGetBufferedChar(s, byte)) return aErrNone;
  return s->get(byte, s->ref);
}

}  // namespace

void aStream_SetIdleWait(uint32_t milliseconds) { sIdleWait.store(milliseconds); }

uint32_t aStream_GetIdleWait(void) { return sIdleWait.load(std::memory_order_relaxed); }

aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc del, void* ref) {
  aStream* s = new (std::nothrow) aStream{};
  if (!s) return nullptr;
  s->get = get;
  s->put = put;
  s->write = write;
  s->del = del;
  s->ref = ref;
  s->check = aSTREAMCHECK;
  return s;
}

void aStream_SetWake(aStreamRef stream, aStreamWakeProc wake) {
  if (aVALIDSTREAM(stream)) stream->wake = wake;
}

void aStream_Wake(aStreamRef stream) {
  if (aVALIDSTREAM(stream) && stream->wake) stream->wake(stream->ref);
}

aErr aStream_Destroy(aStreamRef* stream) {
  if (!stream) return aErrParam;
  aStream* s = *stream;
  *stream = nullptr;
  if (!aVALIDSTREAM(s)) return aErrParam;
  aErr result = aErrNone;
  if (s->del) result = s->del(s->ref);
  std::free(s->queue);
  s->check = 0;
  delete s;
  return result;
}

aErr aStreamBufferChar(aStreamRef stream, uint8_t byte) {
  if (!aVALIDSTREAM(stream)) return aErrParam;
  aStream* s = stream;
  // Growth happens one byte early, so the ring never fills completely: capacity 512 holds at most
  // 511 bytes. A queue that was never allocated goes straight to its first 512 bytes.
  if (!s->queue || s->queued + 1 >= s->queueCapacity) {
    aErr e = sStreamGrowQueue(s);
    if (e != aErrNone) return e;
  }
  s->queue[s->queueWrite] = byte;
  s->queueWrite = (s->queueWrite + 1) % s->queueCapacity;
  s->queued++;
  return aErrNone;
}

aErr aStream_Read(aStreamRef stream, uint8_t* dest, uint64_t count) {
  if (!aVALIDSTREAM(stream) || !dest) return aErrParam;
  if (!stream->get) return aErrMode;
  if (count == 0) return aErrNone;

  // The link engine reads one byte at a time: keep that path free of allocation.
  uint8_t local[64];
  uint8_t* scratch = local;
  // More than 64 bytes are collected on the heap so that a cut-short read can be put back whole.
  if (count > sizeof local) {
    scratch = static_cast<uint8_t*>(std::malloc(count));
    if (!scratch) return aErrResource;
  }
  uint64_t got = 0;
  aErr result = aErrNone;
  while (got < count) {
    result = sStreamTakeByte(stream, &scratch[got]);
    if (result != aErrNone) break;
    got++;
  }
  // On aErrNotReady the bytes go back to the queue and dest stays untouched. On aErrEOF only the
  // got bytes are copied. Any other failure leaves dest untouched and keeps none of the bytes
  // taken.
  if (result == aErrNotReady) {
    // The queue is empty once get has been called, so appending keeps the order.
    aErr e = sStreamRequeue(stream, scratch, got);
    if (e != aErrNone) result = e;
  } else if (result == aErrNone || result == aErrEOF) {
    std::memcpy(dest, scratch, got);
  }
  if (scratch != local) std::free(scratch);
  return result;
}

aErr aStream_Write(aStreamRef stream, const uint8_t* data, uint64_t count) {
  if (!aVALIDSTREAM(stream) || !data) return aErrParam;
  if (!stream->put && !stream->write) return aErrMode;
  if (count == 0) return aErrNone;
  // Only blocks longer than one byte use write; a one-byte block, or a stream without write, goes
  // byte by byte through put.
  if (stream->write && count > 1) return stream->write(data, count, stream->ref);
  if (!stream->put) return aErrMode;  // a single byte always goes through put
  for (uint64_t i = 0; i < count; i++) {
    aErr e = stream->put(data[i], stream->ref);
    if (e != aErrNone) return e;
  }
  return aErrNone;
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, uint64_t* length, uint64_t capacity,
                        const uint8_t* delimiter, uint64_t delimiterLength) {
  if (!aVALIDSTREAM(stream) || !buffer || !delimiter || delimiterLength == 0) return aErrParam;
  if (capacity == 0) return aErrParam;
  if (!stream->get) return aErrMode;
  if (length) *length = 0;

  // Every byte taken, in order, so that a record cut short by aErrNotReady goes
  // back whole (delimiter bytes matched so far included).
  std::vector<uint8_t> taken;
  std::vector<uint8_t> stored;
  // Count of delimiter bytes matched so far. It is not reset by a byte that fails to match.
  uint64_t matched = 0;
  aErr result = aErrNone;
  try {
    for (;;) {
      uint8_t b;
      result = aStream_Read(stream, &b, 1);
      if (result != aErrNone) break;
      taken.push_back(b);
      // Example with delimiter "\r\n" and input "a\rb\n": 'a' is stored, '\r' sets matched to 1,
      // 'b' is stored, and '\n' sets matched to 2, ending the record "ab". Matched delimiter bytes
      // are never stored.
      if (b == delimiter[matched]) {
        if (++matched == delimiterLength) break;
        continue;
      }
      stored.push_back(b);
      // With capacity 3 and input "abc\n", the record "abc" ends here and '\n' is read by the next
      // call.
      if (stored.size() == capacity) break;  // buffer full; delimiter stays in the stream
    }
  } catch (const std::bad_alloc&) {
    sStreamRequeue(stream, taken.data(), taken.size());
    return aErrResource;
  }

  if (result == aErrNotReady) {
    aErr e = sStreamRequeue(stream, taken.data(), taken.size());
    return e != aErrNone ? e : aErrNotReady;
  }
  // A source that ends after some bytes gives a complete record; with none stored, aErrEOF comes
  // back with length 0.
  if (result == aErrEOF && !stored.empty()) result = aErrNone;
  if (result != aErrNone && result != aErrEOF) return result;
  if (!stored.empty()) std::memcpy(buffer, stored.data(), stored.size());
  if (length) *length = stored.size();
  return result;
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, uint64_t dataLength,
                         const uint8_t* delimiter, uint64_t delimiterLength) {
  if (!aVALIDSTREAM(stream) || !data || !delimiter || delimiterLength == 0) return aErrParam;
  aErr e = aStream_Write(stream, data, dataLength);
  if (e != aErrNone) return e;
  return aStream_Write(stream, delimiter, delimiterLength);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, uint64_t size,
                               const char* delimiter) {
  if (!buffer || !delimiter || size < 2) return aErrParam;
  uint64_t n = 0;
  // Capacity size - 1 keeps n at most size - 1, so the NUL below stays inside the buffer. An empty
  // delimiter has length 0 and is refused with aErrParam.
  aErr e = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &n, size - 1,
                              reinterpret_cast<const uint8_t*>(delimiter), std::strlen(delimiter));
  if (e == aErrNone || e == aErrEOF) buffer[n] = '\0';
  return e;
}

aErr aStream_ReadCString(aStreamRef stream, char* buffer, uint64_t size) {
  static const uint8_t nul = 0;
  if (!buffer || size < 2) return aErrParam;
  uint64_t n = 0;
  aErr e = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &n, size - 1, &nul, 1);
  if (e == aErrNone || e == aErrEOF) buffer[n] = '\0';
  return e;
}

aErr aStream_WriteCString(aStreamRef stream, const char* text) {
  if (!text) return aErrParam;
  static const uint8_t nul = 0;
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                             &nul, 1);
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* delimiter) {
  if (!text || !delimiter) return aErrParam;
  // strlen + 1 sends the delimiter's terminating NUL as well.
  return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                             reinterpret_cast<const uint8_t*>(delimiter),
                             std::strlen(delimiter) + 1);
}

aErr aStream_Flush(aStreamRef source, aStreamRef destination) {
  if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) return aErrParam;
  if (!source->get || !destination->put) return aErrMode;
  // A source code other than aErrEOF, including aErrNotReady, ends the copy with that code. Bytes
  // already put stay written.
  for (;;) {
    uint8_t b;
    aErr e = source->get(&b, source->ref);
    if (e == aErrEOF) return aErrNone;
    if (e != aErrNone) return e;
    e = destination->put(b, destination->ref);
    if (e != aErrNone) return e;
  }
}
