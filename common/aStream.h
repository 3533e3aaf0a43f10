#pragma once
// Byte streams: one transport kind bound to uniform read and write operations,
// with a read-back queue and delimited record reading on top.
//
// Writing a stream kind
// ---------------------
// A kind supplies up to four operations and an opaque reference (its own state),
// and binds them with aStream_Create. Every operation receives the reference.
//
//   get(byte, ref)         Takes one byte. aErrNone with *byte stored;
//                          aErrNotReady when no byte is there now or within the
//                          kind's own short wait (see aStream_SetIdleWait) -- not
//                          a failure, the caller asks again; aErrEOF when a finite
//                          source is exhausted; any other code is a transport
//                          failure (typically aErrIO). It must never hold the
//                          reader longer than a short, bounded time, so that a
//                          reading thread can notice a stop request; a kind
//                          that waits longer supplies wake (aStream_SetWake).
//   put(byte, ref)         Sends exactly one byte. aErrNone or a failure code.
//   write(data, n, ref)    Sends the whole block. aErrNone or a failure code.
//                          A kind that supplies write also supplies put: blocks
//                          of one byte always go through put.
//   del(ref)               Closes the transport and releases the reference.
//                          Called once, from aStream_Destroy, whose result it is.
//
// Absent operations are nullptr (a read-only kind has no put or write, a
// write-only kind no get). A stream has no lock: one thread may read while
// another writes, so a kind's get must be safe alongside its put and write.
// The read-back queue belongs to the reading side alone.
#include <cstddef>
#include <cstdint>

#include "aError.h"

typedef aErr (*aStreamGetProc)(uint8_t* byte, void* ref);
typedef aErr (*aStreamPutProc)(uint8_t byte, void* ref);
typedef aErr (*aStreamWriteProc)(const uint8_t* data, uint64_t count, void* ref);
typedef aErr (*aStreamDeleteProc)(void* ref);
typedef void (*aStreamWakeProc)(void* ref);

#define aSTREAMCHECK 0x4321
#define aSTREAMBUFCHUNK 512

struct aStream {
  aStreamGetProc get;
  aStreamPutProc put;
  aStreamWriteProc write;
  aStreamDeleteProc del;
  aStreamWakeProc wake;    // optional (see aStream_SetWake)
  void* ref;
  uint8_t* queue;          // read-back queue storage, nullptr until first use
  uint32_t queued;         // bytes in the queue
  uint64_t queueCapacity;  // size of the storage
  uint64_t queueRead;      // oldest queued byte
  uint64_t queueWrite;     // where the next byte goes
  uint16_t check;          // aSTREAMCHECK while alive
};
typedef aStream* aStreamRef;

#define aVALIDSTREAM(s) ((s) != nullptr && (s)->check == aSTREAMCHECK)

// Short wait of the polling kinds (TCP socket, serial port): how long their get
// waits for a byte to become readable before answering aErrNotReady. A byte that
// arrives during the wait is taken at once; an idle reader wakes only this often
// instead of spinning. 0 makes get answer at once. Process-wide, default
// aSTREAM_IDLE_WAIT_MS.
#define aSTREAM_IDLE_WAIT_MS 10
void aStream_SetIdleWait(uint32_t milliseconds);
uint32_t aStream_GetIdleWait(void);

// A kind whose get may wait longer than the short wait, because a byte's
// arrival ends its wait at once anyway, supplies wake: it makes a get that is
// waiting now, or the next one when none is, answer aErrNotReady at once.
// Set right after aStream_Create, before the stream is shared.
void aStream_SetWake(aStreamRef stream, aStreamWakeProc wake);

// Ends a get that waits for a byte, so that its reader sees a stop or a new
// task at once rather than after its wait; nothing for kinds without wake.
// Any thread, while the stream lives.
void aStream_Wake(aStreamRef stream);

// A new stream with an empty read-back queue; nullptr when memory cannot be had.
aStreamRef aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                          aStreamDeleteProc del, void* ref);

// Calls the kind's delete (its result is returned), releases the stream and sets
// *stream to nullptr. aErrParam (and *stream cleared) for an invalid handle.
aErr aStream_Destroy(aStreamRef* stream);

// Reads exactly count bytes or none. aErrNotReady when fewer are available (the
// bytes taken are kept for the next read, none lost, dest untouched); aErrEOF
// delivers the bytes obtained before the end; aErrMode without get.
aErr aStream_Read(aStreamRef stream, uint8_t* dest, uint64_t count);

// Block goes to write when present and count > 1, else byte by byte to put.
// Count 0 sends nothing. aErrMode when the stream has neither put nor write.
aErr aStream_Write(aStreamRef stream, const uint8_t* data, uint64_t count);

// Reads one record, without its delimiter, of at most capacity bytes (capacity
// at least 1). A full buffer completes the record and leaves the delimiter in
// the stream; a source that ends after some bytes completes it too (aErrNone),
// with none gives aErrEOF and length 0. On aErrNotReady every byte taken goes
// back to the read-back queue and the next call starts the record again.
// A delimiter byte is matched when it equals the next expected delimiter byte,
// also after other bytes in between (one-byte delimiters are unaffected).
aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, uint64_t* length,
                        uint64_t capacity, const uint8_t* delimiter, uint64_t delimiterLength);
aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* data, uint64_t dataLength,
                         const uint8_t* delimiter, uint64_t delimiterLength);

// NUL-delimited text records; the buffer receives at most size - 1 bytes and a NUL.
aErr aStream_ReadCString(aStreamRef stream, char* buffer, uint64_t size);
aErr aStream_WriteCString(aStreamRef stream, const char* text);
aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, uint64_t size,
                               const char* delimiter);
// Writes text (without NUL), then delimiter including its terminating NUL.
aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* delimiter);

// Copies source's get into destination's put until source reports aErrEOF
// (then aErrNone). The source's read-back queue is not consulted.
aErr aStream_Flush(aStreamRef source, aStreamRef destination);

// Appends one byte to the read-back queue; aErrMemory when it cannot grow.
aErr aStreamBufferChar(aStreamRef stream, uint8_t byte);

// File streams: input reads the file, output creates or truncates it. Any failure
// gives aErrResource and leaves *stream untouched.
aErr aStream_CreateFileInput(const char* path, aStreamRef* stream);
aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream);
