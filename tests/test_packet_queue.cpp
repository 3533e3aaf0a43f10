// labels: threads
// Packet queues: registry handles, order, the size bound (refused, waited for
// or evicting the oldest), tests run once per waiting call, and destruction
// while other threads wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aPacket.h"
#include "packetfifo.h"

namespace {

using Steady = std::chrono::steady_clock;

// Lets a unique_ptr release packets through aPacket_Destroy, which takes the pointer's address and
// clears it; p is the deleter's own copy, so the unique_ptr's stored pointer is not touched.
struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
// A Packet owns one aPacket, and an empty Packet compares equal to nullptr, which is how the tests
// check that a call returned no packet.
typedef std::unique_ptr<aPacket, PacketDeleter> Packet;

// Address and one tag byte identify each test packet.
Packet make(uint8_t address, uint8_t tag = 0) {
  // The single data byte holds the tag, so data[0] tells apart packets that share an address.
  return Packet(aPacket_CreateWithData(address, 1, &tag));
}

aErr put(aPacketFifo fifo, uint8_t address, uint8_t tag = 0) {
  // The temporary Packet is released at the end of this statement, right after Put returns, so a
  // later Get can only see what the queue stored itself.
  return aPacketFifo_Put(fifo, make(address, tag).get());
}

int64_t msSince(Steady::time_point start) {
  // Whole milliseconds elapsed on the steady clock, truncated by duration_cast; used for both
  // lower and upper timing bounds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// A test that passes one address and counts how often each tag was examined.
struct AddressTest {
  uint8_t wanted;
  // Keyed by data[0], so packets that share a tag share one count.
  std::map<uint8_t, int> examined;  // written under the queue's lock
};

bool passesAddress(const aPacket* packet, void* ref) {
  AddressTest* test = static_cast<AddressTest*>(ref);
  // The examination is recorded before the decision, so a count above 1 means the queue ran its
  // test more than once on that packet.
  test->examined[packet->data[0]]++;
  return packet->address == test->wanted;
}

// Tests that ignore ref: always takes or drains every packet, never matches none.
bool always(const aPacket*, void*) { return true; }
bool never(const aPacket*, void*) { return false; }

class Queue : public ::testing::Test {
 protected:
  // fifo is created in its member initializer, before SetUp runs, so a failed create stops the
  // test here.
  void SetUp() override { ASSERT_NE(fifo, 0u); }
  void TearDown() override {
    // A successful destroy sets the handle to 0, so a queue a test already destroyed is skipped.
    if (fifo != 0) {
      EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    }
  }
  // Calls Get until it returns null and records addresses in removal order; the queue is empty
  // afterwards, and each taken packet is released by its Packet.
  std::vector<uint8_t> drainAddresses() {
    std::vector<uint8_t> addresses;
    while (Packet p{aPacketFifo_Get(fifo)}) addresses.push_back(p->address);
    return addresses;
  }
  aPacketFifo fifo = aPacketFifo_Create();
};

TEST(QueueRegistry, HandlesAreNeverReusedAndDestroyIsChecked) {
  aPacketFifo first = aPacketFifo_Create();
  ASSERT_NE(first, 0u);
  const aPacketFifo original = first;
  aPacketFifo copy = first;
  EXPECT_EQ(aPacketFifo_Destroy(&first), aErrNone);
  // A successful destroy clears the caller's variable.
  EXPECT_EQ(first, 0u);
  // first is now 0, so this checks that a zero handle is reported as not found.
  EXPECT_EQ(aPacketFifo_Destroy(&first), aErrNotFound);
  // copy still holds the old value, which the registry no longer knows.
  EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
  EXPECT_EQ(copy, original);  // a failed destroy leaves the handle alone
  // A null pointer to the handle is a parameter error, distinct from an unknown handle.
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);

  aPacketFifo second = aPacketFifo_Create();
  EXPECT_NE(second, 0u);
  // The next handle created differs from the destroyed one, so a stale copy cannot reach it.
  EXPECT_NE(second, original);
  EXPECT_EQ(aPacketFifo_Destroy(&second), aErrNone);
}

TEST(QueueRegistry, AbsentQueuesAnswerNone) {
  aPacketFifo gone = aPacketFifo_Create();
  aPacketFifo stale = gone;
  ASSERT_EQ(aPacketFifo_Destroy(&gone), aErrNone);
  // A zero handle and a stale handle must behave alike in every call: puts are refused, length is
  // 0, nothing is returned and nothing is drained.
  for (aPacketFifo handle : {aPacketFifo(0), stale}) {
    // Failure messages print the handle, showing which of the two failed.
    SCOPED_TRACE(handle);
    EXPECT_EQ(put(handle, 2), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(handle), 0u);
    EXPECT_EQ(Packet(aPacketFifo_Get(handle)), nullptr);
    EXPECT_EQ(Packet(aPacketFifo_Await(handle, 50)), nullptr);
    EXPECT_EQ(Packet(aPacketFifo_GetFirst(handle, always, nullptr)), nullptr);
    EXPECT_EQ(Packet(aPacketFifo_AwaitFirst(handle, always, nullptr, 50)), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(handle, always, nullptr), 0u);
  }
}

TEST_F(Queue, InvalidPacketsAreRefused) {
  Packet packet = make(2);
  // A check field other than aPACKETCHECK marks the packet as not live; the queue refuses it just
  // as it refuses null, and stores nothing.
  packet->check = 0xDEAD;
  EXPECT_EQ(aPacketFifo_Put(fifo, packet.get()), aErrParam);
  EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
  // aPacket_Destroy also refuses a packet with a bad check, so it is restored before the Packet
  // deleter runs.
  packet->check = aPACKETCHECK;
}

TEST_F(Queue, KeepsItsOwnCopiesInOrder) {
  for (uint8_t address : {2, 4, 6, 8}) {
    // Each address doubles as its own one-byte tag.
    aPacket* mine = aPacket_CreateWithData(address, 1, &address);
    ASSERT_EQ(aPacketFifo_Put(fifo, mine), aErrNone);
    // Changing and destroying the caller's packet after the put must not change what comes out,
    // which shows the queue stores its own copy.
    mine->address = 0x55;  // the stored copy is unaffected
    aPacket_Destroy(&mine);
  }
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 4u);
  EXPECT_EQ(drainAddresses(), (std::vector<uint8_t>{2, 4, 6, 8}));
  EXPECT_EQ(Packet(aPacketFifo_Get(fifo)), nullptr);
}

// A full queue never throws away what it holds: a plain put is refused, a
// waiting put waits for a consumer, an evicting put gives up only the oldest.
TEST_F(Queue, AFullQueueRefusesAPlainPutAndKeepsEverything) {
  // Fills the queue to its bound; the length checks below show it is 1000. Tags are i truncated to
  // a byte, but only the first packet's tag is checked.
  for (int i = 0; i < aPACKETFIFOMAX; i++) ASSERT_EQ(put(fifo, 2, (uint8_t)i), aErrNone);
  // One past the bound: a plain put returns aErrOverrun and nothing is stored or dropped.
  EXPECT_EQ(put(fifo, 4), aErrOverrun);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
  Packet oldest(aPacketFifo_Get(fifo));
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->data[0], 0);
  // One Get frees one slot, so the put succeeds and the length is back at the bound; the eviction
  // count stays 0.
  EXPECT_EQ(put(fifo, 4), aErrNone);  // room again
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
  EXPECT_EQ(aPacketFifo_GetEvicted(fifo), 0u);
}

TEST_F(Queue, AWaitingPutGoesAtTheConsumersPace) {
  for (int i = 0; i < aPACKETFIFOMAX; i++) ASSERT_EQ(put(fifo, 2, (uint8_t)i), aErrNone);
  // Nobody takes anything: the put gives up after its time-out.
  Steady::time_point start = Steady::now();
  // With nobody taking packets, PutWait blocks for about its 100 ms time-out and then returns
  // aErrTimeout; the lower bound is set 10 ms below the time-out.
  EXPECT_EQ(aPacketFifo_PutWait(fifo, make(4).get(), 100), aErrTimeout);
  EXPECT_GE(msSince(start), 90);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);

  // A consumer takes packets slowly; 300 more puts all get in, in order.
  std::vector<uint8_t> tags;
  // Takes the 1000 queued packets plus the 300 waited puts. The 5 ms pause after every 100 packets
  // keeps the queue near full, so the producer's puts really have to wait; only this thread writes
  // tags until join.
  std::thread consumer([&] {
    while (tags.size() < 1300) {
      Packet p(aPacketFifo_Await(fifo, 2000));
      // An Await time-out ends the consumer early, and the size check below then fails.
      if (!p) return;
      tags.push_back(p->data[0]);
      if (tags.size() % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Put number i gets tag (uint8_t)(i + 1000), so the packet taken at position n always carries
  // (uint8_t)n; for example, position 1000 carries 1000 mod 256 = 232.
  for (int i = 0; i < 300; i++) ASSERT_EQ(aPacketFifo_PutWait(fifo, make(4, (uint8_t)(i + 1000)).get(), 2000), aErrNone);
  consumer.join();
  ASSERT_EQ(tags.size(), 1300u);
  // Position-by-position tags prove no packet was lost, duplicated or reordered across the wait.
  for (size_t i = 0; i < tags.size(); i++) ASSERT_EQ(tags[i], (uint8_t)i) << i;
}

TEST(QueueDestruction, AWaitingPutReturnsPromptly) {
  aPacketFifo fifo = aPacketFifo_Create();
  for (int i = 0; i < aPACKETFIFOMAX; i++) ASSERT_EQ(put(fifo, 2), aErrNone);
  // The destroyer clears fifo, so the waiting put uses this copy and the two threads never share a
  // written variable.
  const aPacketFifo handle = fifo;
  std::thread destroyer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    aPacketFifo_Destroy(&fifo);
  });
  Steady::time_point start = Steady::now();
  // Destroying the queue under a put that is blocked on a full queue ends the put with aErrParam
  // long before its 5000 ms time-out.
  EXPECT_EQ(aPacketFifo_PutWait(handle, make(4).get(), 5000), aErrParam);
  EXPECT_LT(msSince(start), 2000);
  destroyer.join();
}

// The reply a waiter wants arrives at a full queue of packets nobody wants: it
// is stored, the waiter is woken at once, and only the oldest packet goes.
TEST_F(Queue, AnEvictingPutStoresTheNewPacketAndWakesItsWaiter) {
  for (int i = 0; i < aPACKETFIFOMAX; i++) ASSERT_EQ(put(fifo, 2, (uint8_t)i), aErrNone);
  // The counter is atomic because the waiter's test increments it while the main thread polls it.
  struct Counted {
    std::atomic<int> examined{0};
    static bool wantsFour(const aPacket* packet, void* ref) {
      static_cast<Counted*>(ref)->examined++;
      return packet->address == 4;
    }
  } test;
  // No address-4 packet is queued, so AwaitFirst tests all 1000 packets and then sleeps until a
  // put wakes it.
  std::thread waiter([&] {
    Steady::time_point start = Steady::now();
    Packet found(aPacketFifo_AwaitFirst(fifo, Counted::wantsFour, &test, 5000));
    EXPECT_NE(found, nullptr);
    EXPECT_LT(msSince(start), 2000);
  });
  // Once the waiter has passed over all 1000, the oldest may go.
  Steady::time_point start = Steady::now();
  // Polls until every queued packet has been examined (or 5 s pass), so the evicting put comes
  // after the waiter has gone to sleep and must wake it.
  while (test.examined < aPACKETFIFOMAX && msSince(start) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // 99 is a sentinel that shows PutEvicting wrote the count.
  size_t evicted = 99;
  // A time-out of 0 does not wait for room: the oldest packet (tag 0) is dropped and the new one
  // is stored and reported as one eviction.
  EXPECT_EQ(aPacketFifo_PutEvicting(fifo, make(4, 0xEE).get(), 0, &evicted), aErrNone);
  waiter.join();
  EXPECT_EQ(evicted, 1u);
  EXPECT_EQ(aPacketFifo_GetEvicted(fifo), 1u);
  // 1000 minus 1 evicted plus 1 stored minus the 1 the waiter took leaves 999.
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 999u);
  Packet oldest(aPacketFifo_Get(fifo));
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->data[0], 1);  // packet 0 went
}

// A consumer at work holds an evicting producer back and loses nothing; a
// queue nobody takes from does not hold it at all.
TEST_F(Queue, AnEvictingPutWaitsOnlyForAConsumerAtWork) {
  for (int i = 0; i < aPACKETFIFOMAX; i++) ASSERT_EQ(put(fifo, 2, (uint8_t)i), aErrNone);
  Steady::time_point start = Steady::now();
  size_t evicted = 0;
  // With no consumer waiting, a put with a 500 ms time-out evicts well inside 250 ms instead of
  // waiting the full time.
  EXPECT_EQ(aPacketFifo_PutEvicting(fifo, make(2).get(), 500, &evicted), aErrNone);
  EXPECT_LT(msSince(start), 250);
  EXPECT_EQ(evicted, 1u);
  // Draining with always empties the queue: 999 old packets plus the new one.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, always, nullptr), 1000u);

  const int kCount = 5000;
  std::vector<uint8_t> tags;
  // A consumer that pauses 20 ms after every 500 packets; while it works, the evicting producer
  // waits for room rather than dropping packets.
  std::thread consumer([&] {
    while ((int)tags.size() < kCount) {
      Packet p(aPacketFifo_Await(fifo, 2000));
      if (!p) return;
      tags.push_back(p->data[0]);
      if (tags.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // A null eviction-count pointer is accepted.
  for (int i = 0; i < kCount; i++) ASSERT_EQ(aPacketFifo_PutEvicting(fifo, make(2, (uint8_t)i).get(), 500, nullptr), aErrNone);
  consumer.join();
  ASSERT_EQ((int)tags.size(), kCount);
  for (int i = 0; i < kCount; i++) ASSERT_EQ(tags[i], (uint8_t)i) << i;
  // The eviction count covers the queue's whole life, so it still shows only the single eviction
  // from the first part.
  EXPECT_EQ(aPacketFifo_GetEvicted(fifo), 1u);
}

TEST_F(Queue, FirstMatchTestsEachPacketOnceAndKeepsTheRestInOrder) {
  // Queues addresses 2, 6, 4, each tagged with its own address, so examined counts each packet
  // separately.
  for (uint8_t address : {2, 6, 4}) ASSERT_EQ(put(fifo, address, address), aErrNone);
  AddressTest test{4, {}};
  Packet found(aPacketFifo_AwaitFirst(fifo, passesAddress, &test, 1000));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->address, 4);
  // One pass over three packets with no second look: each tag was tested exactly once, including
  // the two left behind.
  EXPECT_EQ(test.examined, (std::map<uint8_t, int>{{2, 1}, {6, 1}, {4, 1}}));

  AddressTest none{10, {}};
  EXPECT_EQ(Packet(aPacketFifo_GetFirst(fifo, passesAddress, &none)), nullptr);
  EXPECT_EQ(Packet(aPacketFifo_AwaitFirst(fifo, passesAddress, &none, 20)), nullptr);
  // A null test function matches nothing and returns null.
  EXPECT_EQ(Packet(aPacketFifo_AwaitFirst(fifo, nullptr, nullptr, 20)), nullptr);
  // The two packets passed over stay queued in their original order.
  EXPECT_EQ(drainAddresses(), (std::vector<uint8_t>{2, 6}));
}

TEST_F(Queue, DrainRemovesPassingPacketsOnly) {
  for (uint8_t address : {2, 4, 2, 6, 4}) ASSERT_EQ(put(fifo, address), aErrNone);
  // A test that never passes removes nothing and keeps all five.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, never, nullptr), 0u);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 5u);

  AddressTest test{4, {}};
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, passesAddress, &test), 2u);
  // Every tag here is 0, so examined[0] counts each test; 5 means each queued packet was tested
  // exactly once.
  EXPECT_EQ(test.examined[0], 5);
  // The leftover 2, 2, 6 are drained by always.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, always, nullptr), 3u);
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);

  for (uint8_t address : {2, 4, 2, 6}) ASSERT_EQ(put(fifo, address), aErrNone);
  // The reused test still wants address 4: one of four packets goes, and the survivors keep their
  // order.
  EXPECT_EQ(aPacketFifo_DrainPackets(fifo, passesAddress, &test), 1u);
  EXPECT_EQ(drainAddresses(), (std::vector<uint8_t>{2, 2, 6}));
}

TEST_F(Queue, AwaitTimesOutOnAnEmptyQueue) {
  auto start = Steady::now();
  EXPECT_EQ(Packet(aPacketFifo_Await(fifo, 100)), nullptr);
  // A 100 ms time-out on an empty queue lasts at least that long.
  EXPECT_GE(msSince(start), 100);
  start = Steady::now();
  // A time-out of 0 on an empty queue returns null within the 1000 ms bound.
  EXPECT_EQ(Packet(aPacketFifo_Await(fifo, 0)), nullptr);
  EXPECT_LT(msSince(start), 1000);
}

TEST_F(Queue, AwaitReturnsAPacketPutByAnotherThread) {
  std::thread producer([this] {
    // The delay gives Await time to start waiting, so it is the put that wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put(fifo, 8);
  });
  auto start = Steady::now();
  Packet got(aPacketFifo_Await(fifo, 30000));
  producer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->address, 8);
  // Far below the 30 s time-out, so the wait ended on the put rather than on the time-out.
  EXPECT_LT(msSince(start), 20000);
}

TEST_F(Queue, AwaitFirstTestsLatePacketsOnceEach) {
  AddressTest test{4, {}};
  std::atomic<bool> started{false};
  std::thread producer([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every put wakes the waiter; none of these may be tested twice.
    for (uint8_t tag = 1; tag <= 20; tag++) {
      put(fifo, 2, tag);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    put(fifo, 4, 99);
  });
  // This address-6 packet is tested during the first scan and must not be tested again after later
  // wake-ups.
  ASSERT_EQ(put(fifo, 6, 100), aErrNone);  // queued before the call
  Packet got(aPacketFifo_AwaitFirst(fifo, passesAddress, &test, 30000));
  producer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data[0], 99);
  // Tags 100, 1 to 20 and 99 give 22 distinct entries, each with a count of 1.
  EXPECT_EQ(test.examined.size(), 22u);
  for (auto& entry : test.examined) EXPECT_EQ(entry.second, 1) << "tag " << int(entry.first);
  // The address-6 packet and the twenty address-2 packets remain: 21.
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 21u);
}

TEST(QueueDestruction, WaitersReturnPromptlyAndTheQueueStaysGone) {
  aPacketFifo fifo = aPacketFifo_Create();
  ASSERT_NE(fifo, 0u);
  // An odd-numbered thread's plain Await may take this packet, so that outcome counts as returning
  // nothing.
  ASSERT_EQ(put(fifo, 2), aErrNone);  // never matched by the first-match waiters
  const int waiters = 6;
  std::atomic<int> returnedNone{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; i++) {
    threads.emplace_back([&, i] {
      AddressTest test{4, {}};
      // Odd threads wait for any packet; even ones wait for address 4, which never arrives, so
      // only destruction can end their wait.
      Packet got(i % 2 ? aPacketFifo_Await(fifo, 60000)
                       : aPacketFifo_AwaitFirst(fifo, passesAddress, &test, 60000));
      if (!got || got->address == 2) returnedNone++;
    });
  }
  // Gives every thread time to block before the destroy.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Destroying through a copy leaves fifo holding the stale value for the checks below.
  aPacketFifo handle = fifo;
  auto start = Steady::now();
  ASSERT_EQ(aPacketFifo_Destroy(&handle), aErrNone);
  for (std::thread& t : threads) t.join();
  EXPECT_LT(msSince(start), 20000);
  EXPECT_EQ(returnedNone.load(), waiters);
  // The stale handle refuses puts, and handle, cleared by the destroy, is reported as not found.
  EXPECT_EQ(put(fifo, 2), aErrParam);
  EXPECT_EQ(aPacketFifo_Destroy(&handle), aErrNotFound);
}

TEST(QueueDestruction, RacingDestroyWithPutAndWaitIsSafe) {
  for (int round = 0; round < 50; round++) {
    aPacketFifo fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    // Producer and waiter each capture the handle by value, so the destroy races with their calls;
    // put results are ignored, since either outcome is allowed.
    std::thread producer([fifo] {
      for (int i = 0; i < 50; i++) put(fifo, 4, (uint8_t)i);
    });
    std::thread waiter([fifo] {
      AddressTest test{6, {}};
      // Address 6 is never put, so only the destroy can end this wait, and it must return null.
      Packet got(aPacketFifo_AwaitFirst(fifo, passesAddress, &test, 60000));
      EXPECT_EQ(got, nullptr);
    });
    aPacketFifo handle = fifo;
    EXPECT_EQ(aPacketFifo_Destroy(&handle), aErrNone);
    producer.join();
    waiter.join();
  }
}

TEST_F(Queue, ConcurrentProducersAndFirstMatchConsumersLoseNothing) {
  const int perAddress = 300;
  const uint8_t addresses[] = {2, 4, 6};
  std::atomic<int> received[3] = {};
  std::vector<std::thread> threads;
  for (int a = 0; a < 3; a++) {
    threads.emplace_back([&, a] {
      // One producer per address puts 300 packets; tags wrap past 255, but both sides apply the
      // same cast.
      for (int i = 0; i < perAddress; i++) put(fifo, addresses[a], (uint8_t)i);
    });
    threads.emplace_back([&, a] {
      // Each consumer has its own test record and takes only its own address.
      AddressTest test{addresses[a], {}};
      for (int i = 0; i < perAddress; i++) {
        Packet got(aPacketFifo_AwaitFirst(fifo, passesAddress, &test, 30000));
        if (!got) break;
        EXPECT_EQ(got->address, addresses[a]);
        EXPECT_EQ(got->data[0], (uint8_t)i);  // one producer per address keeps order
        received[a]++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (auto& count : received) EXPECT_EQ(count.load(), perAddress);
  // Every packet was taken by the consumer for its address, so nothing is left.
  EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

}  // namespace
