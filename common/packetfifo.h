#pragma once
// Thread-safe first-in first-out queues of owned packet copies, named by handles
// in one process-wide registry. A queue may be destroyed while other threads
// wait on it: they wake and return none.
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

// Queue handle; never 0 for a live queue and never reused within a process.
typedef uint64_t aPacketFifo;

// Most entries a queue holds; a put beyond it discards every entry.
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

// Appends a copy of packet (the caller keeps its own). aErrParam for an absent
// queue, an invalid packet or a failed copy; aErrResource when it cannot be stored.
aErr aPacketFifo_Put(aPacketFifo fifo, const aPacket* packet);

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
