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
// must not call any operation on the same queue. The test of a thread waiting
// in aPacketFifo_AwaitFirst runs on the putting thread for packets that arrive
// while it sleeps.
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
// is touched) and no sleeping first-match waiter takes it (see
// aPacketFifo_AwaitFirst); aErrResource when it cannot be stored.
aErr aPacketFifo_Put(aPacketFifo fifo, const aPacket* packet);

// As aPacketFifo_Put, but a full queue is waited on, up to msTimeout, until
// another thread removes an entry. aErrTimeout when no room came in time;
// aErrParam when the queue is destroyed during the wait. For a queue that a
// consumer drains: the producer then runs at the consumer's pace.
aErr aPacketFifo_PutWait(aPacketFifo fifo, const aPacket* packet, uint64_t msTimeout);

// Appends copies of count packets in their order as one run: a consumer that
// wakes finds the whole run (as far as the bound lets it in) rather than its
// first packet alone. A full queue is waited on as by aPacketFifo_PutWait, the
// msTimeout counting afresh whenever room was made, so that a run longer than
// the bound goes in at the consumer's pace; what is already queued is never
// discarded. aErrParam (nothing stored) when a packet is invalid or the queue
// absent; aErrTimeout or aErrParam (destroyed meanwhile) with the packets
// before the failing one stored. *stored (optional) is set to how many went in.
aErr aPacketFifo_PutRun(aPacketFifo fifo, const aPacket* const* packets, size_t count, uint64_t msTimeout,
                        size_t* stored);

// As aPacketFifo_Put, for a queue whose producer must not stall for long
// (packets received for waiters that test each packet as it arrives). When the
// queue is full and a consumer has taken a packet within the last
// msConsumerWait, the put waits up to that long for room, so that a consumer
// at work loses nothing. A queue still full then (or one nobody takes from)
// releases its oldest entries, which every first-match waiter has already
// passed over (each packet is tested for the sleeping waiters as it arrives).
// The new packet is always stored or handed to its waiter; aErrParam if the
// queue is destroyed meanwhile. Each released entry is counted and traced (aDEBUG_LINK);
// *evicted (optional) is set to the number released by this put.
aErr aPacketFifo_PutEvicting(aPacketFifo fifo, const aPacket* packet, uint64_t msConsumerWait, size_t* evicted);

// Entries released by aPacketFifo_PutEvicting over the queue's life; 0 for an
// absent queue.
uint64_t aPacketFifo_GetEvicted(aPacketFifo fifo);

// Waits up to msTimeout until the queue holds a packet, without removing it.
// True when it does; false at the time-out, on destruction, for an absent queue,
// or as soon as keepWaiting (optional; run under the queue's lock with ref)
// answers false. keepWaiting is run again after every put and after
// aPacketFifo_WakeWaiters.
typedef bool (*aPacketFifoCondition)(void* ref);
bool aPacketFifo_AwaitNotEmpty(aPacketFifo fifo, uint64_t msTimeout, aPacketFifoCondition keepWaiting, void* ref);

// Makes the threads waiting in aPacketFifo_AwaitNotEmpty run their keepWaiting
// again: call it after changing what keepWaiting looks at.
void aPacketFifo_WakeWaiters(aPacketFifo fifo);

// Removes and returns the oldest packet without waiting; nullptr when empty.
aPacket* aPacketFifo_Get(aPacketFifo fifo);

// Waits up to msTimeout for a packet, then removes and returns the oldest;
// nullptr on time-out, destruction or an absent queue.
aPacket* aPacketFifo_Await(aPacketFifo fifo, uint64_t msTimeout);

// Removes and returns the oldest packet that passes test, without waiting.
aPacket* aPacketFifo_GetFirst(aPacketFifo fifo, aPacketFifoFilter test, void* ref);

// As aPacketFifo_GetFirst, waiting up to msTimeout for a passing packet. Each
// entry is tested at most once per call. While the caller sleeps, each put
// tests its packet at once and hands a passing one straight to the caller
// (waking it alone; the packet is then never stored); waiters are offered a
// packet in the order they began to sleep, and the first that takes it has it.
aPacket* aPacketFifo_AwaitFirst(aPacketFifo fifo, aPacketFifoFilter test, void* ref,
                                uint64_t msTimeout);

// As aPacketFifo_AwaitFirst, but instead of sleeping at once the caller runs
// pump(pumpRef) again and again (outside the queue's lock) until a packet was
// handed to it, the time-out passed, or pump answers false; then it sleeps
// for the rest of its wait as aPacketFifo_AwaitFirst does. For a caller that
// can produce the packets itself (by reading the source the producer reads):
// pump may put to this queue, and a put that passes the caller's test hands
// the packet over without a wake-up call. pump must return within a short,
// bounded time.
typedef bool (*aPacketFifoPump)(void* pumpRef);
aPacket* aPacketFifo_AwaitFirstPumping(aPacketFifo fifo, aPacketFifoFilter test, void* ref, uint64_t msTimeout,
                                       aPacketFifoPump pump, void* pumpRef);

// Removes and releases every entry that passes test; returns how many.
size_t aPacketFifo_DrainPackets(aPacketFifo fifo, aPacketFifoFilter test, void* ref);
