// labels: threads
// The order and bounds in which an update of many devices runs its chains of
// devices: never more at once than allowed, never more over USB than allowed,
// every chain once, and workers end when nothing is left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "BatchScheduler.h"

namespace {

struct Tally {
  std::atomic<int> at_once{0}, usb_at_once{0}, most{0}, most_usb{0};
  std::mutex mutex;
  std::multiset<BatchDevice*> seen;
};

void _worker(BatchScheduler& scheduler, Tally& run) {
  BatchChain chain;
  while (scheduler.take(chain)) {
    const int now = ++run.at_once;
    const int usb = chain.usb ? ++run.usb_at_once : run.usb_at_once.load();
    for (int seen = run.most.load(); now > seen && !run.most.compare_exchange_weak(seen, now);) {
    }
    for (int seen = run.most_usb.load(); usb > seen && !run.most_usb.compare_exchange_weak(seen, usb);) {
    }
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.seen.insert(chain.devices.begin(), chain.devices.end());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (chain.usb) --run.usb_at_once;
    --run.at_once;
    scheduler.done(chain);
  }
}

TEST(BatchScheduler, BoundsAndEveryChainOnceAlsoWhenAddedLate) {
  struct Case {
    unsigned total, usb;
  };
  for (const Case& bounds : {Case{5, 2}, Case{1, 1}, Case{16, 8}}) {
    SCOPED_TRACE(testing::Message() << bounds.total << "/" << bounds.usb);
    std::vector<BatchDevice> devices(40);
    BatchScheduler scheduler(bounds.total, bounds.usb);
    Tally run;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < bounds.total; i++) workers.emplace_back(_worker, std::ref(scheduler), std::ref(run));
    // Half the chains are there at the start, the rest come while workers
    // run (as devices are found); chains of two devices stand for routers.
    for (size_t i = 0; i < devices.size(); i += 2) {
      BatchChain chain;
      chain.usb = i % 4 == 0;
      chain.devices = {&devices[i], &devices[i + 1]};
      scheduler.add(chain);
      if (i == devices.size() / 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    scheduler.close();
    for (std::thread& worker : workers) worker.join();
    EXPECT_LE(run.most.load(), static_cast<int>(bounds.total));
    EXPECT_LE(run.most_usb.load(), static_cast<int>(bounds.usb));
    EXPECT_EQ(run.seen.size(), devices.size());
    for (BatchDevice& device : devices) EXPECT_EQ(run.seen.count(&device), 1u);
  }
}

// A chain over TCP/IP is not held up behind USB chains that wait for room.
TEST(BatchScheduler, OtherTransportsPassUsbChainsThatWait) {
  BatchScheduler scheduler(4, 1);
  std::vector<BatchDevice> devices(3);
  for (size_t i = 0; i < devices.size(); i++) {
    BatchChain chain;
    chain.usb = i < 2;
    chain.devices = {&devices[i]};
    scheduler.add(chain);
  }
  scheduler.close();
  BatchChain first, second, third;
  ASSERT_TRUE(scheduler.take(first));
  EXPECT_EQ(first.devices.front(), &devices[0]);
  ASSERT_TRUE(scheduler.take(second));  // the second USB chain waits; the TCP/IP one goes
  EXPECT_EQ(second.devices.front(), &devices[2]);
  scheduler.done(first);
  ASSERT_TRUE(scheduler.take(third));
  EXPECT_EQ(third.devices.front(), &devices[1]);
  scheduler.done(second);
  scheduler.done(third);
  BatchChain none;
  EXPECT_FALSE(scheduler.take(none));
}

}  // namespace
