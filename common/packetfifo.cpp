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

struct packetFifo {
  std::deque<SerialPacket> entries;  // oldest first, serials strictly increasing
  std::condition_variable wakeup;
  std::condition_variable room;  // signalled after removals while a put waits for room
  int roomWaiters = 0;
  // Last examined serial of every first-match waiter now inside the queue: an
  // evicting put spares entries that some waiter has not looked at yet.
  std::vector<const int64_t*> scanners;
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

// True when the oldest entry may be released for a new one: every first-match
// waiter has examined it already, or the queue has grown to twice its bound.
bool sMayEvictOldest(const packetFifo& fifo) {
  if (fifo.entries.size() >= 2 * aPACKETFIFOMAX) return true;
  const int64_t oldest = fifo.entries.front().serial;
  for (const int64_t* examined : fifo.scanners)
    if (*examined < oldest) return false;
  return true;
}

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
  if (fifo->entries.size() >= aPACKETFIFOMAX) {
    switch (full) {
      case FullQueue::Refuse:
        return aErrOverrun;
      case FullQueue::Wait:
        if (!sAwaitRoom(*fifo, guard, deadline)) return fifo->alive ? aErrTimeout : aErrParam;
        break;
      case FullQueue::Evict: {
        // A consumer at work gets the time-out to make room; a queue nobody
        // has taken from for that long gives up its oldest entries at once.
        if (msTimeout > 0 && Clock::now() - fifo->lastRemoval < std::chrono::milliseconds(msTimeout)) {
          sAwaitRoom(*fifo, guard, deadline);
          if (!fifo->alive) return aErrParam;
        }
        size_t released = 0;
        while (fifo->entries.size() >= aPACKETFIFOMAX && sMayEvictOldest(*fifo)) {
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

}  // namespace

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

aPacket* aPacketFifo_AwaitFirst(aPacketFifo handle, aPacketFifoFilter test, void* ref,
                                uint64_t msTimeout) {
  Clock::time_point deadline = sDeadline(msTimeout);
  FifoRef fifo = sLookup(handle);
  if (!fifo || test == nullptr) return nullptr;
  std::unique_lock<std::mutex> guard(fifo->lock);
  int64_t lastExamined = fifo->windowStart - 1;
  fifo->scanners.push_back(&lastExamined);
  auto found = fifo->entries.end();
  fifo->wakeup.wait_until(guard, deadline, [&] {
    if (!fifo->alive) return true;
    found = sScan(*fifo, test, ref, lastExamined);
    return found != fifo->entries.end();
  });
  fifo->scanners.erase(std::find(fifo->scanners.begin(), fifo->scanners.end(), &lastExamined));
  if (!fifo->alive || found == fifo->entries.end()) return nullptr;
  return sTake(*fifo, found);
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
