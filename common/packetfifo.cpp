// Packet queues: a registry of handles to shared queue objects, so that a queue
// can be destroyed while other threads still hold (and wait on) it.
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "aTrace.h"

namespace {

struct aPacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
typedef std::unique_ptr<aPacket, aPacketDeleter> OwnedPacket;

struct SerialPacket {
  OwnedPacket packet;
  int64_t serial;
};

// A thread asleep in aPacketFifo_AwaitFirst. Every put runs its test on the
// new packet as it arrives (under the queue's lock) and hands a passing one
// over directly, waking this thread alone: a waiter is woken only for the
// packet it wants, and needs no lock to take it.
struct FirstWaiter {
  aPacketFifoFilter test;
  void* ref;
  int64_t lastExamined;       // serial of the last packet tested (lock held)
  aPacket* handed = nullptr;  // the packet, or none when the queue went
  // 1 once another thread has taken the waiter off the queue's list (lock
  // held) and set handed; the waiter sleeps on it (a futex word).
  std::atomic<int> released{0};
  // Set (under the queue's lock) before the waiter first sleeps: a waiter
  // that produces its packet itself is released without a wake-up call.
  std::atomic<bool> maySleep{true};
};

struct packetFifo {
  std::deque<SerialPacket> entries;  // oldest first, serials strictly increasing
  std::condition_variable wakeup;    // oldest-packet and not-empty waiters
  std::condition_variable room;  // signalled after removals while a put waits for room
  int roomWaiters = 0;
  // Sleeping first-match waiters, oldest first. Each has tested every stored
  // entry, so an evicting put may release any of them.
  std::vector<FirstWaiter*> firstWaiters;
  uint64_t evicted = 0;
  std::chrono::steady_clock::time_point lastRemoval{};  // a consumer's last take
  std::mutex lock;
  std::atomic<bool> alive{true};
  std::atomic<int64_t> windowStart{0};  // serial of the oldest entry, or nextSerial
  std::atomic<int64_t> nextSerial{0};
};
typedef std::shared_ptr<packetFifo> FifoRef;
typedef std::chrono::steady_clock Clock;

// Created on first use and never destroyed: queues may still be used by threads
// running at process exit.
std::map<aPacketFifo, FifoRef>& gpPacketFifoDictionary() {
  static auto* dictionary = new std::map<aPacketFifo, FifoRef>;
  return *dictionary;
}
std::mutex& gpPacketFifoDictionaryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::atomic<aPacketFifo> gNextHandle{1};

FifoRef sLookup(aPacketFifo handle) {
  std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex());
  auto found = gpPacketFifoDictionary().find(handle);
  return found == gpPacketFifoDictionary().end() ? nullptr : found->second;
}

// Called with the queue's lock held after entries were removed.
void sUpdateWindow(packetFifo& fifo) {
  fifo.windowStart = fifo.entries.empty() ? fifo.nextSerial.load() : fifo.entries.front().serial;
  fifo.lastRemoval = std::chrono::steady_clock::now();
  if (fifo.roomWaiters > 0) fifo.room.notify_all();
}

// Hands the stored record to the caller and erases its entry (lock held).
aPacket* sTake(packetFifo& fifo, std::deque<SerialPacket>::iterator entry) {
  aPacket* packet = entry->packet.release();
  fifo.entries.erase(entry);
  sUpdateWindow(fifo);
  return packet;
}

// Deadline on the monotonic clock; absurdly long time-outs are capped at ten years.
Clock::time_point sDeadline(uint64_t msTimeout) {
  const uint64_t cap = 10ull * 366 * 24 * 3600 * 1000;
  return Clock::now() + std::chrono::milliseconds(std::min(msTimeout, cap));
}

// Sleeps until *word leaves 0 or the deadline passes (spurious returns are
// the caller's to loop over).
void sFutexWait(std::atomic<int>* word, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  if (left <= 0) return;
  timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
}

// Takes a waiter off the list with its packet (none: the queue went) and
// wakes it; the queue's lock is held, so the waiter cannot be gone yet.
void sRelease(FirstWaiter* waiter, aPacket* packet) {
  // Read first: once released is set the waiter may return and its record go.
  // It changes maySleep under the queue's lock only, so the answer holds.
  const bool asleep = waiter->maySleep.load();
  waiter->handed = packet;
  waiter->released.store(1, std::memory_order_release);
  if (asleep)
    syscall(SYS_futex, reinterpret_cast<int*>(&waiter->released), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Offers a packet that takes serial number serial to the sleeping first-match
// waiters in their order (lock held); true when one took it.
bool sHandOver(packetFifo& fifo, OwnedPacket& packet, int64_t serial) {
  for (auto it = fifo.firstWaiters.begin(); it != fifo.firstWaiters.end(); ++it) {
    FirstWaiter* waiter = *it;
    waiter->lastExamined = serial;
    if (!waiter->test(packet.get(), waiter->ref)) continue;
    fifo.firstWaiters.erase(it);
    fifo.lastRemoval = Clock::now();
    sRelease(waiter, packet.release());
    return true;
  }
  return false;
}

// First entry after lastExamined that passes the test; every entry it looks at
// moves lastExamined on, so no entry is tested twice within one waiting call.
std::deque<SerialPacket>::iterator sScan(packetFifo& fifo, aPacketFifoFilter test, void* ref,
                                         int64_t& lastExamined) {
  auto entry = std::upper_bound(
      fifo.entries.begin(), fifo.entries.end(), lastExamined,
      [](int64_t serial, const SerialPacket& e) { return serial < e.serial; });
  for (; entry != fifo.entries.end(); ++entry) {
    lastExamined = entry->serial;
    if (test(entry->packet.get(), ref)) return entry;
  }
  return fifo.entries.end();
}

}  // namespace

aPacketFifo aPacketFifo_Create(void) {
  try {
    FifoRef fifo = std::make_shared<packetFifo>();
    aPacketFifo handle = gNextHandle.fetch_add(1);
    if (handle == 0) handle = gNextHandle.fetch_add(1);
    std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex());
    gpPacketFifoDictionary()[handle] = fifo;
    return handle;
  } catch (...) {
    return 0;
  }
}

aErr aPacketFifo_Destroy(aPacketFifo* handle) {
  if (handle == nullptr) return aErrParam;
  try {
    FifoRef fifo;
    {
      std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex());
      auto found = gpPacketFifoDictionary().find(*handle);
      if (found == gpPacketFifoDictionary().end()) return aErrNotFound;
      fifo = found->second;
      gpPacketFifoDictionary().erase(found);
    }
    {
      std::lock_guard<std::mutex> guard(fifo->lock);
      fifo->entries.clear();
      fifo->windowStart = fifo->nextSerial.load();
      fifo->alive = false;
      for (FirstWaiter* waiter : fifo->firstWaiters) sRelease(waiter, nullptr);
      fifo->firstWaiters.clear();
    }
    fifo->wakeup.notify_all();
    fifo->room.notify_all();
    *handle = 0;
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

size_t aPacketFifo_GetLength(aPacketFifo handle) {
  FifoRef fifo = sLookup(handle);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  return fifo->entries.size();
}

namespace {

enum class FullQueue { Refuse, Wait, Evict };

// Waits (lock held by guard) until the queue has room, is destroyed or the
// deadline passes; true when there is room.
bool sAwaitRoom(packetFifo& fifo, std::unique_lock<std::mutex>& guard, Clock::time_point deadline) {
  fifo.roomWaiters++;
  bool roomy = fifo.room.wait_until(guard, deadline, [&] { return fifo.entries.size() < aPACKETFIFOMAX || !fifo.alive; });
  fifo.roomWaiters--;
  return roomy && fifo.alive;
}

aErr sPut(aPacketFifo handle, const aPacket* packet, FullQueue full, uint64_t msTimeout, size_t* evicted) {
  if (evicted != nullptr) *evicted = 0;
  FifoRef fifo = sLookup(handle);
  if (!fifo || !aVALIDPACKET(packet)) return aErrParam;
  OwnedPacket copy(aPacket_Copy(packet));
  if (!copy) return aErrParam;
  const Clock::time_point deadline = sDeadline(msTimeout);

  std::unique_lock<std::mutex> guard(fifo->lock);
  // A put racing with destruction finds the queue gone, as a later one would.
  if (!fifo->alive) return aErrParam;
  // A packet that a sleeping waiter wants goes to it and needs no room; asked
  // again after waiting for room, which lets go of the lock.
  auto handedOver = [&] {
    if (!sHandOver(*fifo, copy, fifo->nextSerial.load())) return false;
    fifo->nextSerial++;
    if (fifo->entries.empty()) fifo->windowStart = fifo->nextSerial.load();
    return true;
  };
  if (handedOver()) return aErrNone;
  if (fifo->entries.size() >= aPACKETFIFOMAX) {
    switch (full) {
      case FullQueue::Refuse:
        return aErrOverrun;
      case FullQueue::Wait:
        if (!sAwaitRoom(*fifo, guard, deadline)) return fifo->alive ? aErrTimeout : aErrParam;
        if (handedOver()) return aErrNone;
        break;
      case FullQueue::Evict: {
        // A consumer at work gets the time-out to make room; a queue nobody
        // has taken from for that long gives up its oldest entries at once.
        if (msTimeout > 0 && Clock::now() - fifo->lastRemoval < std::chrono::milliseconds(msTimeout)) {
          sAwaitRoom(*fifo, guard, deadline);
          if (!fifo->alive) return aErrParam;
          if (handedOver()) return aErrNone;
        }
        size_t released = 0;
        while (fifo->entries.size() >= aPACKETFIFOMAX) {
          fifo->entries.pop_front();
          released++;
        }
        fifo->evicted += released;
        if (evicted != nullptr) *evicted = released;
        if (released > 0)
          aQuorvelleTrace(aDEBUG_LINK, "aPacketFifo: queue %llu full, released its %zu oldest (%llu so far)\n",
                          static_cast<unsigned long long>(handle), released,
                          static_cast<unsigned long long>(fifo->evicted));
        break;
      }
    }
  }
  try {
    fifo->entries.push_back(SerialPacket{std::move(copy), fifo->nextSerial.load()});
  } catch (...) {
    return aErrResource;
  }
  fifo->nextSerial++;
  fifo->windowStart = fifo->entries.front().serial;
  guard.unlock();
  fifo->wakeup.notify_all();
  return aErrNone;
}

// Stores copies of the run's packets, waiting for room as a waiting put does;
// a packet that a sleeping waiter wants goes to it instead.
aErr sPutRun(aPacketFifo handle, const aPacket* const* packets, size_t count, uint64_t msTimeout, size_t* stored) {
  if (stored != nullptr) *stored = 0;
  FifoRef fifo = sLookup(handle);
  if (!fifo || (count > 0 && packets == nullptr)) return aErrParam;
  for (size_t i = 0; i < count; i++)
    if (!aVALIDPACKET(packets[i])) return aErrParam;
  size_t done = 0;
  bool unseen = false;  // stored since waiters were last woken
  aErr result = aErrNone;
  std::unique_lock<std::mutex> guard(fifo->lock);
  for (; done < count; done++, fifo->nextSerial++) {
    if (!fifo->alive) {
      result = aErrParam;
      break;
    }
    OwnedPacket copy(aPacket_Copy(packets[done]));
    if (!copy) {
      result = aErrResource;
      break;
    }
    if (sHandOver(*fifo, copy, fifo->nextSerial.load())) continue;
    if (fifo->entries.size() >= aPACKETFIFOMAX) {
      if (unseen) fifo->wakeup.notify_all();
      unseen = false;
      if (!sAwaitRoom(*fifo, guard, sDeadline(msTimeout))) {
        result = fifo->alive ? aErrTimeout : aErrParam;
        break;
      }
      if (sHandOver(*fifo, copy, fifo->nextSerial.load())) continue;
    }
    try {
      fifo->entries.push_back(SerialPacket{std::move(copy), fifo->nextSerial.load()});
    } catch (...) {
      result = aErrResource;
      break;
    }
    unseen = true;
  }
  fifo->windowStart = fifo->entries.empty() ? fifo->nextSerial.load() : fifo->entries.front().serial;
  if (unseen) fifo->wakeup.notify_all();
  if (stored != nullptr) *stored = done;
  return result;
}

}  // namespace

aErr aPacketFifo_PutRun(aPacketFifo handle, const aPacket* const* packets, size_t count, uint64_t msTimeout,
                        size_t* stored) {
  return sPutRun(handle, packets, count, msTimeout, stored);
}

aErr aPacketFifo_Put(aPacketFifo handle, const aPacket* packet) {
  return sPut(handle, packet, FullQueue::Refuse, 0, nullptr);
}

aErr aPacketFifo_PutWait(aPacketFifo handle, const aPacket* packet, uint64_t msTimeout) {
  return sPut(handle, packet, FullQueue::Wait, msTimeout, nullptr);
}

aErr aPacketFifo_PutEvicting(aPacketFifo handle, const aPacket* packet, uint64_t msConsumerWait, size_t* evicted) {
  return sPut(handle, packet, FullQueue::Evict, msConsumerWait, evicted);
}

uint64_t aPacketFifo_GetEvicted(aPacketFifo handle) {
  FifoRef fifo = sLookup(handle);
  if (!fifo) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  return fifo->evicted;
}

bool aPacketFifo_AwaitNotEmpty(aPacketFifo handle, uint64_t msTimeout, aPacketFifoCondition keepWaiting,
                               void* ref) {
  Clock::time_point deadline = sDeadline(msTimeout);
  FifoRef fifo = sLookup(handle);
  if (!fifo) return false;
  std::unique_lock<std::mutex> guard(fifo->lock);
  fifo->wakeup.wait_until(guard, deadline, [&] {
    return !fifo->entries.empty() || !fifo->alive || (keepWaiting != nullptr && !keepWaiting(ref));
  });
  return fifo->alive && !fifo->entries.empty();
}

void aPacketFifo_WakeWaiters(aPacketFifo handle) {
  FifoRef fifo = sLookup(handle);
  if (!fifo) return;
  // Taken and let go so that a waiter between its test and its sleep cannot miss the wake.
  { std::lock_guard<std::mutex> guard(fifo->lock); }
  fifo->wakeup.notify_all();
}

aPacket* aPacketFifo_Get(aPacketFifo handle) {
  FifoRef fifo = sLookup(handle);
  if (!fifo) return nullptr;
  std::lock_guard<std::mutex> guard(fifo->lock);
  if (fifo->entries.empty()) return nullptr;
  return sTake(*fifo, fifo->entries.begin());
}

aPacket* aPacketFifo_Await(aPacketFifo handle, uint64_t msTimeout) {
  Clock::time_point deadline = sDeadline(msTimeout);
  FifoRef fifo = sLookup(handle);
  if (!fifo) return nullptr;
  std::unique_lock<std::mutex> guard(fifo->lock);
  fifo->wakeup.wait_until(guard, deadline,
                          [&] { return !fifo->entries.empty() || !fifo->alive; });
  if (fifo->entries.empty()) return nullptr;
  return sTake(*fifo, fifo->entries.begin());
}

aPacket* aPacketFifo_GetFirst(aPacketFifo handle, aPacketFifoFilter test, void* ref) {
  FifoRef fifo = sLookup(handle);
  if (!fifo || test == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(fifo->lock);
  int64_t lastExamined = fifo->windowStart - 1;
  auto found = sScan(*fifo, test, ref, lastExamined);
  if (found == fifo->entries.end()) return nullptr;
  return sTake(*fifo, found);
}

namespace {

// The stored entries are tested first; then the waiter goes on the list of
// first-match waiters, where each later put tests its packet for it, and runs
// pump (when given) until it answers false or a packet was handed over, and
// then sleeps.
aPacket* sAwaitFirst(aPacketFifo handle, aPacketFifoFilter test, void* ref, uint64_t msTimeout,
                     aPacketFifoPump pump, void* pumpRef) {
  Clock::time_point deadline = sDeadline(msTimeout);
  FifoRef fifo = sLookup(handle);
  if (!fifo || test == nullptr) return nullptr;
  FirstWaiter me{test, ref, 0};
  me.maySleep.store(pump == nullptr);
  {
    std::lock_guard<std::mutex> guard(fifo->lock);
    if (!fifo->alive) return nullptr;
    me.lastExamined = fifo->windowStart - 1;
    auto found = sScan(*fifo, test, ref, me.lastExamined);
    if (found != fifo->entries.end()) return sTake(*fifo, found);
    if (Clock::now() >= deadline) return nullptr;
    fifo->firstWaiters.push_back(&me);
  }
  if (pump != nullptr) {
    while (me.released.load(std::memory_order_acquire) == 0 && Clock::now() < deadline && pump(pumpRef)) {
    }
    std::lock_guard<std::mutex> guard(fifo->lock);
    me.maySleep.store(true);
  }
  while (me.released.load(std::memory_order_acquire) == 0 && Clock::now() < deadline)
    sFutexWait(&me.released, deadline);
  if (me.released.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> guard(fifo->lock);
    // Released meanwhile: the packet was handed over in time after all.
    if (me.released.load(std::memory_order_acquire) == 0) {
      fifo->firstWaiters.erase(std::find(fifo->firstWaiters.begin(), fifo->firstWaiters.end(), &me));
      return nullptr;
    }
  }
  return me.handed;
}

}  // namespace

aPacket* aPacketFifo_AwaitFirst(aPacketFifo handle, aPacketFifoFilter test, void* ref,
                                uint64_t msTimeout) {
  return sAwaitFirst(handle, test, ref, msTimeout, nullptr, nullptr);
}

aPacket* aPacketFifo_AwaitFirstPumping(aPacketFifo handle, aPacketFifoFilter test, void* ref, uint64_t msTimeout,
                                       aPacketFifoPump pump, void* pumpRef) {
  return sAwaitFirst(handle, test, ref, msTimeout, pump, pumpRef);
}

size_t aPacketFifo_DrainPackets(aPacketFifo handle, aPacketFifoFilter test, void* ref) {
  FifoRef fifo = sLookup(handle);
  if (!fifo || test == nullptr) return 0;
  std::lock_guard<std::mutex> guard(fifo->lock);
  size_t before = fifo->entries.size();
  // remove_if tests each entry once, oldest first, and keeps the others in order.
  auto kept = std::remove_if(fifo->entries.begin(), fifo->entries.end(),
                             [&](const SerialPacket& e) { return test(e.packet.get(), ref); });
  fifo->entries.erase(kept, fifo->entries.end());
  sUpdateWindow(*fifo);
  return before - fifo->entries.size();
}
