// labels: threads
// Link engine against a scripted in-memory stream: table and lifecycle,
// synchronisation, heartbeats, framing loss, pooling, stop, reset, liveness.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "LinkTestDevice.h"
#include "aLink.h"

namespace {

// A stream whose received bytes the test scripts and whose writes it records.
// It may answer module address queries itself, fail reads, or hold writes.
struct FakeStream {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<uint8_t> rx;
  std::vector<Bytes> writes;  // one entry per write or put call
  int failReads = 0;
  int gets = 0;
  int deletes = 0;
  uint8_t answerQueries = 0;  // module address answering 0xAD, 0 for none
  bool echo = false;          // one-byte packets to module 4 come straight back
  std::set<std::thread::id> readers;  // threads that have read
  bool holdWrites = false;
  int failingWriteMS = -1;  // when set, each write takes this long and times out
  PacketSplitter splitter;
  std::vector<Bytes> packets;  // everything written, as packets

  void feed(const Bytes& bytes) {
    std::lock_guard<std::mutex> hold(lock);
    rx.insert(rx.end(), bytes.begin(), bytes.end());
    cv.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    holdWrites = false;
    cv.notify_all();
  }
  size_t count(const Bytes& packet) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (const Bytes& p : packets) n += (p == packet);
    return n;
  }
  std::vector<Bytes> written() {
    std::lock_guard<std::mutex> hold(lock);
    return packets;
  }
  int getCalls() {
    std::lock_guard<std::mutex> hold(lock);
    return gets;
  }
  bool readBy(std::thread::id thread) {
    std::lock_guard<std::mutex> hold(lock);
    return readers.count(thread) > 0;
  }

  static aErr get(uint8_t* byte, void* ref) {
    FakeStream* s = static_cast<FakeStream*>(ref);
    std::unique_lock<std::mutex> hold(s->lock);
    s->gets++;
    s->readers.insert(std::this_thread::get_id());
    if (s->failReads > 0) {
      s->failReads--;
      return aErrIO;
    }
    if (!s->cv.wait_for(hold, std::chrono::milliseconds(5), [&] { return !s->rx.empty(); }))
      return aErrNotReady;
    *byte = s->rx.front();
    s->rx.pop_front();
    return aErrNone;
  }
  static aErr write(const uint8_t* data, uint64_t n, void* ref) {
    FakeStream* s = static_cast<FakeStream*>(ref);
    std::unique_lock<std::mutex> hold(s->lock);
    s->cv.wait(hold, [&] { return !s->holdWrites; });
    if (s->failingWriteMS >= 0) {
      s->cv.wait_for(hold, std::chrono::milliseconds(s->failingWriteMS));
      return aErrTimeout;
    }
    s->writes.emplace_back(data, data + n);
    for (const Bytes& p : s->splitter.feed(data, n)) {
      s->packets.push_back(p);
      if (s->echo && p.size() == 3 && p[0] == 4 && p[1] == 1) {
        s->rx.insert(s->rx.end(), p.begin(), p.end());
        s->cv.notify_all();
      }
      if (s->answerQueries && p == Bytes{0xAD, 0}) {
        s->rx.push_back(s->answerQueries);
        s->rx.push_back(0);
        s->cv.notify_all();
      }
    }
    return aErrNone;
  }
  static aErr put(uint8_t byte, void* ref) { return write(&byte, 1, ref); }
  static aErr del(void* ref) {
    FakeStream* s = static_cast<FakeStream*>(ref);
    std::lock_guard<std::mutex> hold(s->lock);
    s->deletes++;
    return aErrNone;
  }
};

const Bytes kQuery{0xAD, 0};
const Bytes kRouteOn{0xAF, 1, 1};
const Bytes kRouteOff{0xAF, 1, 0};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = aLink_Create(aStream_Create(FakeStream::get, FakeStream::put, FakeStream::write,
                                     FakeStream::del, &fake));
    ASSERT_NE(0u, id);
  }
  void TearDown() override {
    if (id != 0) aLink_Destroy(&id);
  }
  // Waits until the link has sent n synchronisation queries in all.
  bool queries(size_t n) {
    return eventually([&] { return fake.count(kQuery) >= n; });
  }
  aPacket* packet(const Bytes& wire) {
    return aPacket_CreateWithData(wire[0], wire[1], wire.size() > 2 ? &wire[2] : wire.data());
  }
  // Echo exchanges from this thread until it has read the stream itself while
  // waiting for its reply (a caller in a quick exchange does); false if not.
  bool callerReads() {
    {
      std::lock_guard<std::mutex> hold(fake.lock);
      fake.echo = true;
    }
    for (int i = 0; i < 500; i++) {
      if (!exchange(static_cast<uint8_t>(i))) return false;
      if (fake.readBy(std::this_thread::get_id())) return true;
    }
    return false;
  }
  bool exchange(uint8_t value) {
    aPacket* request = packet({4, 1, value});
    aErr put = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    aPacket* reply = put == aErrNone ? aLink_AwaitFirst(id, isValue, &value, 2000) : nullptr;
    const bool ok = reply != nullptr;
    aPacket_Destroy(&reply);
    return ok;
  }
  static bool isValue(const aPacket* p, void* ref) {
    return p->length == 1 && p->data[0] == *static_cast<uint8_t*>(ref);
  }
  FakeStream fake;
  uint32_t id = 0;
};

TEST(LinkTable, UnknownIdsAnswerWithoutEffect) {
  const uint32_t unknown = 0x7FFFFFF0;
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(unknown));
  EXPECT_EQ(aErrNotFound, aLink_ForceRoute(unknown, 1));
  aPacket* p = aPacket_CreateWithData(2, 0, reinterpret_cast<const uint8_t*>(""));
  EXPECT_EQ(aErrParam, aLink_PutPacket(unknown, p));
  aPacket_Destroy(&p);
  EXPECT_EQ(nullptr, aLink_GetPacket(unknown));
  EXPECT_EQ(nullptr, aLink_AwaitPacket(unknown, 10));
  EXPECT_EQ(nullptr, aLink_AwaitFirst(unknown, [](const aPacket*, void*) { return true; }, nullptr, 10));
  EXPECT_EQ(0u, aLink_DrainPackets(unknown, [](const aPacket*, void*) { return true; }, nullptr));
  EXPECT_EQ(aErrParam, aLink_InstallUserPacketFilter(unknown, nullptr, nullptr));
  EXPECT_EQ(aErrParam, aLink_EnablePooledPackets(unknown, true));
  EXPECT_EQ(aErrParam, aLink_Sync(unknown));
  EXPECT_EQ(aErrParam, aLink_Reset(unknown));
  uint32_t id = unknown;
  EXPECT_EQ(aErrParam, aLink_Destroy(&id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(aErrParam, aLink_Destroy(nullptr));
  EXPECT_EQ(0u, aLink_Create(nullptr));
}

TEST(LinkTable, ClientAndServerCreationChecks) {
  uint16_t port = 0;
  uint32_t iface = 0;
  EXPECT_EQ(0u, aLink_CreateClient(0x0100007F, 9000, 0x7FFFFFF1));  // unknown reference
  EXPECT_EQ(0u, aLink_CreateServer(0x7FFFFFF1, &port, &iface, true));
  EXPECT_EQ(0u, aLink_CreateServer(0, &port, &iface, true));
}

TEST_F(LinkTest, RunsUntilDestroyedAndIdsAreNeverReused) {
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_TRUE(eventually([&] { return fake.count(kRouteOn) == 1; }));

  // A client reference is one more use of the same link.
  EXPECT_EQ(id, aLink_CreateClient(0, 0, id));
  uint32_t copy = id;
  EXPECT_EQ(aErrNone, aLink_Destroy(&copy));
  EXPECT_EQ(0u, copy);
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));

  const uint32_t old = id;
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(old));
  EXPECT_EQ(kRouteOff, fake.written().back());
  EXPECT_EQ(1, fake.deletes);
  copy = old;
  EXPECT_EQ(aErrParam, aLink_Destroy(&copy));

  FakeStream other;
  uint32_t next = aLink_Create(aStream_Create(FakeStream::get, FakeStream::put, FakeStream::write,
                                              FakeStream::del, &other));
  EXPECT_GT(next, old);
  aLink_Destroy(&next);
}

TEST_F(LinkTest, HeartbeatsAreAnsweredAndNeverQueued) {
  struct Case {
    Bytes in;
    Bytes answer;
  } cases[] = {{{4, 2, 0, 0}, {4, 2, 0, 2}}, {{8, 2, 0, 1}, {8, 2, 0, 3}}};
  for (const Case& c : cases) {
    fake.feed(c.in);
    EXPECT_TRUE(eventually([&] { return fake.count(c.answer) == 1; })) << int(c.in[3]);
  }
  // Length 2 with a command other than 0 is an ordinary packet.
  fake.feed({4, 2, 7, 0});
  aPacket* p = aLink_AwaitPacket(id, 2000);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(7, p->data[0]);
  aPacket_Destroy(&p);
  EXPECT_EQ(nullptr, aLink_GetPacket(id));
}

TEST_F(LinkTest, UserFilterSeesPacketsFirst) {
  int seen = 0;
  auto takeAll = [](const aPacket*, void* ref) {
    ++*static_cast<int*>(ref);
    return true;
  };
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(id, takeAll, &seen));
  fake.feed({4, 2, 0, 0, 4, 1, 9});
  // Nothing is queued and the heartbeat goes unanswered.
  EXPECT_EQ(nullptr, aLink_AwaitPacket(id, 300));
  EXPECT_EQ(0u, fake.count({4, 2, 0, 2}));
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(id, nullptr, nullptr));
  fake.feed({4, 1, 9});
  aPacket* p = aLink_AwaitPacket(id, 2000);
  EXPECT_NE(nullptr, p);
  aPacket_Destroy(&p);
  // Removing the filter took its lock, so its count is settled.
  EXPECT_EQ(2, seen);
}

TEST_F(LinkTest, LostFramingStartsSynchronisation) {
  const Bytes garbage[] = {{0x03}, {0x02, 0x1D}};  // odd address; length above 28
  size_t bursts = 0;
  for (const Bytes& g : garbage) {
    fake.feed(g);
    bursts += 6;
    ASSERT_TRUE(queries(bursts)) << int(g.back());
    EXPECT_EQ(linkStatusSyncing, aLink_GetStatus(id));
    fake.feed({4, 0, 4, 0});
    ASSERT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
  }
  // Framing works again afterwards.
  fake.feed({4, 1, 0x55});
  aPacket* p = aLink_AwaitFirst(id, [](const aPacket* q, void*) { return q->length == 1; }, nullptr, 2000);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0x55, p->data[0]);
  aPacket_Destroy(&p);
}

TEST_F(LinkTest, MismatchedSynchronisationAnswersStartANewBurst) {
  // Each script leaves the handshake incomplete, so one more burst follows.
  const Bytes scripts[] = {{4, 0, 6}, {5}, {0}};
  fake.feed({3});
  ASSERT_TRUE(queries(6));
  size_t bursts = 6;
  for (const Bytes& s : scripts) {
    fake.feed(s);
    bursts += 6;
    EXPECT_TRUE(queries(bursts)) << int(s.back());
    EXPECT_EQ(linkStatusSyncing, aLink_GetStatus(id));
  }
  fake.feed({4, 0, 4, 0});
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
}

TEST_F(LinkTest, SyncingLinkYieldsNothingAtOnce) {
  fake.feed({3});
  ASSERT_TRUE(queries(6));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, aLink_AwaitFirst(id, [](const aPacket*, void*) { return true; }, nullptr, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(LinkTest, ReadFailureRecoversThroughSynchronisation) {
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.failReads = 1;
  }
  EXPECT_TRUE(queries(6));
  fake.feed({4, 0, 4, 0});
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
}

TEST_F(LinkTest, SyncSucceedsAndLeavesNoSurplusPackets) {
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.answerQueries = 4;
  }
  EXPECT_EQ(aErrNone, aLink_Sync(id));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_EQ(nullptr, aLink_AwaitPacket(id, 200));
}

// A device that answers the surplus queries of a burst late: synchronisation
// waits for those answers (and only for them) before it returns, so none is
// left behind for the link's users.
TEST_F(LinkTest, SyncWaitsForTheLateAnswersToItsSurplusQueries) {
  std::thread device([&] {
    if (!queries(6)) return;
    fake.feed({4, 0, 4, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    fake.feed({4, 0, 4, 0, 4, 0, 4, 0});
  });
  EXPECT_EQ(aErrNone, aLink_Sync(id));
  device.join();
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_EQ(nullptr, aLink_AwaitPacket(id, 200));
}

TEST_F(LinkTest, SyncWithoutAnswersGivesUpAfterTwoSeconds) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aErrNotReady, aLink_Sync(id));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_NE(linkStatusRunning, aLink_GetStatus(id));
}

TEST_F(LinkTest, PooledOutputWritesFullBatches) {
  ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, true));
  ASSERT_TRUE(eventually([&] { return fake.count(kRouteOn) == 1; }));
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.holdWrites = true;
    fake.writes.clear();
  }
  // The link is idle, so the first put writes its packet itself, and is held
  // in that write while 200 more queue up behind it for the output thread.
  Bytes wire(30, 0);
  wire[0] = 2;
  wire[1] = 28;
  aPacket* p = packet(wire);
  std::thread first([&] { EXPECT_EQ(aErrNone, aLink_PutPacket(id, p)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 200; i++) ASSERT_EQ(aErrNone, aLink_PutPacket(id, p));
  fake.release();
  first.join();
  aPacket_Destroy(&p);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(fake.lock);
    return fake.writes.size() >= 3;
  }));
  std::lock_guard<std::mutex> hold(fake.lock);
  ASSERT_EQ(3u, fake.writes.size());
  EXPECT_EQ(30u, fake.writes[0].size());
  EXPECT_EQ(136u * 30, fake.writes[1].size());
  EXPECT_EQ(64u * 30, fake.writes[2].size());
}

// A run of packets put at once (a UEI byte string) leaves in full batches on
// a pooled link and one write per packet otherwise, in order either way; a
// run holding an invalid packet sends nothing.
TEST_F(LinkTest, APutRunLeavesInBatchesWhenPooledAndPacketByPacketOtherwise) {
  ASSERT_TRUE(eventually([&] { return fake.count(kRouteOn) == 1; }));
  const size_t kRun = 300;
  std::vector<aPacket*> run;
  for (size_t i = 0; i < kRun; i++) {
    Bytes wire(30, static_cast<uint8_t>(i));
    wire[0] = 2;
    wire[1] = 28;
    run.push_back(packet(wire));
  }
  struct Case {
    bool pooled;
    std::vector<size_t> writes;
  };
  for (const Case& c : {Case{true, {136 * 30, 136 * 30, 28 * 30}}, Case{false, std::vector<size_t>(kRun, 30)}}) {
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, c.pooled));
    {
      std::lock_guard<std::mutex> hold(fake.lock);
      fake.writes.clear();
      fake.packets.clear();
    }
    ASSERT_EQ(aErrNone, aLink_PutPackets(id, run.data(), run.size()));
    ASSERT_TRUE(eventually([&] { return fake.written().size() >= kRun; }));
    std::lock_guard<std::mutex> hold(fake.lock);
    std::vector<size_t> sizes;
    for (const Bytes& w : fake.writes) sizes.push_back(w.size());
    EXPECT_EQ(c.writes, sizes) << "pooled " << c.pooled;
    ASSERT_EQ(kRun, fake.packets.size());
    for (size_t i = 0; i < kRun; i++) ASSERT_EQ(static_cast<uint8_t>(i), fake.packets[i][2]) << i;
  }
  aPacket* good = run[0];
  run[0] = nullptr;
  EXPECT_EQ(aErrParam, aLink_PutPackets(id, run.data(), run.size()));
  run[0] = good;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kRun, fake.written().size());
  for (aPacket*& p : run) aPacket_Destroy(&p);
}

// A caller that outruns the link is held back: the put waits for room and,
// when none comes, fails; nothing already queued is lost either way.
TEST_F(LinkTest, AFullOutputQueueHoldsPutsBackAndLosesNothing) {
  ASSERT_TRUE(eventually([&] { return fake.count(kRouteOn) == 1; }));
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.holdWrites = true;
  }
  auto put = [&](int n) {
    aPacket* p = packet({2, 2, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    aErr result = aLink_PutPacket(id, p);
    aPacket_Destroy(&p);
    return result;
  };
  // The first packet holds its writer (the idle link lets the putting thread
  // write it) in the stream's write; 1000 more fill the queue behind it.
  std::thread first([&] { EXPECT_EQ(aErrNone, put(0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int n = 1; n <= aPACKETFIFOMAX; n++) ASSERT_EQ(aErrNone, put(n)) << n;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aErrTimeout, put(9999));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(aLINK_PUT_WAIT_MS - 100));
  // Once the device takes bytes again, a waiting put gets in behind the rest.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fake.release();
  });
  EXPECT_EQ(aErrNone, put(aPACKETFIFOMAX + 1));
  device.join();
  first.join();
  ASSERT_TRUE(eventually([&] { return fake.written().size() >= aPACKETFIFOMAX + 3u; }));
  std::vector<Bytes> out = fake.written();
  ASSERT_EQ(aPACKETFIFOMAX + 3u, out.size());  // force-route on and packets 0 to 1001
  for (int n = 0; n <= aPACKETFIFOMAX + 1; n++)
    ASSERT_EQ((Bytes{2, 2, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}), out[1 + n]) << n;
}

// Initialising a running link again would orphan its threads and queues.
TEST_F(LinkTest, InitRefusesALinkThatIsInitialisedAlready) {
  FakeStream other;
  aStreamRef stream = aStream_Create(FakeStream::get, FakeStream::put, FakeStream::write, FakeStream::del, &other);
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ(0u, aLink_Init(id, stream));
  EXPECT_EQ(0u, aLink_Init(0x7FFFFFF0, stream));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  aPacket* p = packet({2, 1, 0x42});
  ASSERT_EQ(aErrNone, aLink_PutPacket(id, p));
  aPacket_Destroy(&p);
  EXPECT_TRUE(eventually([&] { return fake.count({2, 1, 0x42}) == 1; }));  // the link's own stream
  EXPECT_EQ(0, other.deletes);
  aStream_Destroy(&stream);  // still the caller's
  EXPECT_EQ(1, other.deletes);
}

TEST_F(LinkTest, QueuedPacketsReachTheStreamAtStop) {
  ASSERT_TRUE(eventually([&] { return fake.count(kRouteOn) == 1; }));
  for (uint8_t i = 0; i < 50; i++) {
    aPacket* p = packet({2, 1, i});
    ASSERT_EQ(aErrNone, aLink_PutPacket(id, p));
    aPacket_Destroy(&p);
  }
  ASSERT_EQ(aErrNone, aLink_Destroy(&id));
  std::vector<Bytes> out = fake.written();
  ASSERT_EQ(52u, out.size());  // force-route on, 50 packets, force-route off
  for (uint8_t i = 0; i < 50; i++) EXPECT_EQ((Bytes{2, 1, i}), out[1 + i]);
  EXPECT_EQ(kRouteOff, out.back());
}

TEST_F(LinkTest, StopDoesNotWaitOutEveryQueuedWriteToADeviceThatTakesNothing) {
  ASSERT_TRUE(eventually([&] { return fake.count(kRouteOn) == 1; }));
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.failingWriteMS = 300;
  }
  // After one failed write the puts queue for the output thread instead of
  // each waiting out a write of its own.
  auto start = std::chrono::steady_clock::now();
  for (uint8_t i = 0; i < 50; i++) {
    aPacket* p = packet({2, 1, i});
    ASSERT_EQ(aErrNone, aLink_PutPacket(id, p));
    aPacket_Destroy(&p);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Writing out all 50 would take 15 s; the stop gives up at the first failure.
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(aErrNone, aLink_Destroy(&id));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LinkTest, ResetWithoutAStreamLeavesAStoppedLink) {
  // A link made from a caller's stream cannot recreate it.
  EXPECT_NE(aErrNone, aLink_Reset(id));
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(id));
  EXPECT_EQ(1, fake.deletes);
  const int gets = fake.getCalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gets, fake.getCalls());  // no thread reads any more
  EXPECT_EQ(aErrConnection, aLink_Start(id));
  EXPECT_EQ(nullptr, aLink_AwaitFirst(id, [](const aPacket*, void*) { return true; }, nullptr, 100));
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
}

TEST_F(LinkTest, SilentDeviceIsDetected) {
  ASSERT_EQ(aErrNone, aLink_SetSilenceLimit(id, 400));
  // A device that answers the liveness query keeps the link running, and the
  // answer reaches nobody.
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.answerQueries = 4;
  }
  ASSERT_TRUE(queries(2));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_EQ(nullptr, aLink_GetPacket(id));
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.answerQueries = 0;
  }
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) != linkStatusRunning; }));
  EXPECT_EQ(nullptr, aLink_AwaitFirst(id, [](const aPacket*, void*) { return true; }, nullptr, 100));
  // It comes back once the device answers again.
  {
    std::lock_guard<std::mutex> hold(fake.lock);
    fake.answerQueries = 4;
  }
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
}

// A caller that reads the stream for itself while it waits does all the input
// side's work: heartbeats are answered and other waiters get their packets.
TEST_F(LinkTest, ACallerReadingForItselfServesEveryoneElse) {
  ASSERT_TRUE(callerReads());
  uint8_t wanted = 0x55;
  aPacket* got = nullptr;
  std::thread other([&] { got = aLink_AwaitFirst(id, isValue, &wanted, 3000); });
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other waiter sleeps
  fake.feed({4, 2, 0, 6, 4, 1, 0x55});
  EXPECT_TRUE(exchange(0x56));
  other.join();
  ASSERT_NE(nullptr, got);
  aPacket_Destroy(&got);
  EXPECT_TRUE(eventually([&] { return fake.count({4, 2, 0, 8}) == 1; }));
  EXPECT_EQ(nullptr, aLink_GetPacket(id));
}

// Stopping the link ends a caller's own reading at once; the caller then
// waits out its time-out as any waiter on a stopped link does, and the
// stream is not read after the stop.
TEST_F(LinkTest, StopIsNotHeldByACallerReadingForItself) {
  ASSERT_TRUE(callerReads());
  std::thread waiter([&] {
    aPacket* none = aLink_AwaitFirst(id, [](const aPacket*, void*) { return false; }, nullptr, 1000);
    EXPECT_EQ(nullptr, none);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aErrNone, aLink_Stop(id));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  const int gets = fake.getCalls();
  waiter.join();
  EXPECT_EQ(gets, fake.getCalls());
}

}  // namespace
