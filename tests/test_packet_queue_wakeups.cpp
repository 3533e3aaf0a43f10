// labels: threads
// Packet queue wake-ups: one put reaches every sleeping waiter, and a waiter
// woken by packets it does not want keeps its original deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "aPacket.h"
#include "packetfifo.h"

namespace {

using Steady = std::chrono::steady_clock;

aErr put(aPacketFifo fifo, uint8_t address) {
  const uint8_t data = 0;
  aPacket* packet = aPacket_CreateWithData(address, 1, &data);
  aErr result = aPacketFifo_Put(fifo, packet);
  aPacket_Destroy(&packet);
  return result;
}

bool hasAddress(const aPacket* packet, void* ref) {
  return packet->address == *static_cast<uint8_t*>(ref);
}

int64_t msSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

TEST(QueueWakeups, EachPutReachesEveryWaiter) {
  aPacketFifo fifo = aPacketFifo_Create();
  ASSERT_NE(fifo, 0u);
  // Waiters for different addresses sleep together; each put must wake all of
  // them, since only the waiter whose test passes may take the packet.
  uint8_t wanted[] = {2, 4, 6, 8};
  std::atomic<int> received{0};
  std::vector<std::thread> waiters;
  for (uint8_t& address : wanted) {
    waiters.emplace_back([&] {
      aPacket* got = aPacketFifo_AwaitFirst(fifo, hasAddress, &address, 20000);
      if (got != nullptr && got->address == address) received++;
      aPacket_Destroy(&got);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Steady::now();
  for (int i = 3; i >= 0; i--) {
    ASSERT_EQ(put(fifo, wanted[i]), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(received.load(), 4);
  EXPECT_LT(msSince(start), 30000);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
  EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
}

TEST(QueueWakeups, UnwantedPacketsDoNotExtendTheWait) {
  aPacketFifo fifo = aPacketFifo_Create();
  ASSERT_NE(fifo, 0u);
  std::atomic<bool> done{false};
  // Puts packets nobody waits for every few milliseconds for up to 20 s.
  std::thread producer([&] {
    const auto start = Steady::now();
    do {
      put(fifo, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    } while (!done && msSince(start) < 20000);
  });
  uint8_t wanted = 4;
  const auto start = Steady::now();
  aPacket* got = aPacketFifo_AwaitFirst(fifo, hasAddress, &wanted, 300);
  const int64_t waited = msSince(start);
  done = true;
  producer.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 10000);  // a deadline restarted by each wake-up would last 20 s
  EXPECT_GT(aPacketFifo_GetLength(fifo), 0u);
  EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
}

}  // namespace
