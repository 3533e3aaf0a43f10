#pragma once
// Thread-safe first-in first-out queues of owned packet copies, named by handles
// in one process-wide registry. A queue may be destroyed while other threads
// wait on it: they wake and return none.
//
// Threads: any number of threads may call any operation on any queue at once.
// Tests (aPacketFifoFilter) run under the queue's lock on the calling thread.
// Every returned packet is a new record owned by the caller.
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

// Queue handle; never 0 for a live queue and never reused within a process.
typedef uint64_t aPacketFifo;

// Most entries a queue holds. A full queue never discards what it holds to
// take a new packet, except through aPacketFifo_PutEvicting, which counts what
// it releases.
#define aPACKETFIFOMAX 1000

// Test run on queued packets under the queue's lock; it may write through ref but
// must not call any operation on the same queue.
typedef bool (*aPacketFifoFilter)(const aPacket* packet, void* ref);

// A new empty registered queue; 0 when it cannot be created.
aPacketFifo aPacketFifo_Create(void);

// Unregisters the queue, releases its packets, wakes its waiters and sets *fifo
// to 0. aErrParam without an address; aErrNotFound for an unregistered handle.
aErr aPacketFifo_Destroy(aPacketFifo* fifo);

// Number of entries; 0 for an absent queue.
size_t aPacketFifo_GetLength(aPacketFifo fifo);

// Appends a copy of packet (the caller keeps its own) without waiting.
// aErrParam for an absent queue, an invalid packet or a failed copy;
// aErrOverrun when the queue is full (the packet is not stored, nothing queued
// is touched); aErrResource when it cannot be stored.
aErr aPacketFifo_Put(aPacketFifo fifo, const aPacket* packet);

// As aPacketFifo_Put, but a full queue is waited on, up to msTimeout, until
// another thread removes an entry. aErrTimeout when no room came in time;
// aErrParam when the queue is destroyed during the wait. For a queue that a
// consumer drains: the producer then runs at the consumer's pace.
aErr aPacketFifo_PutWait(aPacketFifo fifo, const aPacket* packet, uint64_t msTimeout);

// As aPacketFifo_Put, for a queue whose producer must not stall for long
// (packets received for waiters that test each packet as it arrives). When the
// queue is full and a consumer has taken a packet within the last
// msConsumerWait, the put waits up to that long for room, so that a consumer
// at work loses nothing. A queue still full then (or one nobody takes from)
// releases its oldest entries that every first-match waiter has already passed
// over (any oldest ones once it holds twice the bound). The new packet is
// always stored and waiters are woken; aErrParam if the queue is destroyed
// meanwhile. Each released entry is counted and traced (aDEBUG_LINK);
// *evicted (optional) is set to the number released by this put.
aErr aPacketFifo_PutEvicting(aPacketFifo fifo, const aPacket* packet, uint64_t msConsumerWait, size_t* evicted);

// Entries released by aPacketFifo_PutEvicting over the queue's life; 0 for an
// absent queue.
uint64_t aPacketFifo_GetEvicted(aPacketFifo fifo);

// Removes and returns the oldest packet without waiting; nullptr when empty.
aPacket* aPacketFifo_Get(aPacketFifo fifo);

// Waits up to msTimeout for a packet, then removes and returns the oldest;
// nullptr on time-out, destruction or an absent queue.
aPacket* aPacketFifo_Await(aPacketFifo fifo, uint64_t msTimeout);

// Removes and returns the oldest packet that passes test, without waiting.
aPacket* aPacketFifo_GetFirst(aPacketFifo fifo, aPacketFifoFilter test, void* ref);

// As aPacketFifo_GetFirst, waiting up to msTimeout for a passing packet. Each
// entry is tested at most once per call.
aPacket* aPacketFifo_AwaitFirst(aPacketFifo fifo, aPacketFifoFilter test, void* ref,
                                uint64_t msTimeout);

// Removes and releases every entry that passes test; returns how many.
size_t aPacketFifo_DrainPackets(aPacketFifo fifo, aPacketFifoFilter test, void* ref);
