#pragma once
// Pieces of the Link's stream machinery: the stream map entry, the queued
// callback call and the single-producer single-consumer ring that carries
// calls from the link's input thread to the stream worker.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Link.h"
#include "aPacket.h"

namespace Telmorix {
namespace Quorvelle {

struct StreamEntry {
  uint64_t key = 0;
  bool fresh = false;  // a value arrived that has not been read yet
  Link::streamCallback callback;
  void* reference = nullptr;
  uint32_t value = 0;  // last streamed sample value
  bool subscribed = false;  // registered by the application (not made by a wildcard match)
};

struct aPacketRelease {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
typedef std::unique_ptr<aPacket, aPacketRelease> OwnedPacket;

// One queued callback call.
struct asyncPacket {
  Link::streamCallback callback;
  void* reference = nullptr;
  OwnedPacket packet;
};

// Fixed ring for exactly one producer thread and one consumer thread. A ring
// of capacity c holds at most c - 1 items: the slot at the read index is never
// written, which keeps full and empty apart without a shared count.
template <typename T>
class LocklessQueue_SPSC {
 public:
  explicit LocklessQueue_SPSC(uint16_t capacity) : m_slots(capacity < 2 ? 2 : capacity) {}

  uint16_t capacity() const { return (uint16_t)m_slots.size(); }

  // Producer side; false (item untouched) when the ring is full.
  bool push(T& item) {
    uint16_t write = m_write.load(std::memory_order_relaxed);
    uint16_t next = nextIndex(write);
    if (next == m_read.load(std::memory_order_acquire)) return false;
    m_slots[next] = std::move(item);
    m_write.store(next, std::memory_order_release);
    return true;
  }

  // Consumer side; false when the ring is empty.
  bool pop(T& item) {
    uint16_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_write.load(std::memory_order_acquire)) return false;
    uint16_t next = nextIndex(read);
    item = std::move(m_slots[next]);
    m_slots[next] = T();
    m_read.store(next, std::memory_order_release);
    return true;
  }

 private:
  uint16_t nextIndex(uint16_t i) const { return (uint16_t)(i + 1u < m_slots.size() ? i + 1u : 0u); }

  std::vector<T> m_slots;
  std::atomic<uint16_t> m_write{0};
  std::atomic<uint16_t> m_read{0};
};

// Calls the link keeps waiting for its stream worker.
#define LINK_CALLBACK_QUEUE_SLOTS 500

// The 15 wildcard forms looked up for a concrete key: every combination of
// index, option, command and subindex set to any; the module never is.
extern const uint64_t kStreamWildcardMasks[15];

}  // namespace Quorvelle
}  // namespace Telmorix
