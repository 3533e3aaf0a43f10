// labels: threads
// Clock, sleep, thread and mutex helpers of the device library.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "aMutex.h"
#include "aThread.h"
#include "aTime.h"

namespace {

using Steady = std::chrono::steady_clock;

int64_t msSince(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

TEST(Time, TicksFollowTheWallClock) {
  // The reference is wall-clock milliseconds since the epoch, and the 5000 ms tolerance below
  // means the ticks must count from that same epoch rather than from boot.
  uint64_t systemMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  uint64_t first = aTime_GetMSTicks();
  EXPECT_NEAR((double)first, (double)systemMs, 5000.0);

  EXPECT_EQ(aTime_MSSleep(100), aErrNone);
  uint64_t second = aTime_GetMSTicks();
  // 99 rather than 100 allows one millisecond lost to rounding between the two tick readings. The
  // 10 s upper bound only catches a sleep that runs far too long.
  EXPECT_GE(second, first + 99);
  EXPECT_LT(second, first + 10000);
}

TEST(Time, SleepZeroReturnsAtOnceAndLongSleepsSpanSeveralPieces) {
  auto start = Steady::now();
  EXPECT_EQ(aTime_MSSleep(0), aErrNone);
  // 500 ms is a loose bound that a zero sleep should never come near, even on a loaded machine.
  EXPECT_LT(msSince(start), 500);

  // More than one second is slept in pieces of under a second each.
  start = Steady::now();
  EXPECT_EQ(aTime_MSSleep(1500), aErrNone);
  // At least the full 1500 ms must pass, so the pieces must add up to the whole request rather
  // than ending after the first one.
  EXPECT_GE(msSince(start), 1500);
}

// Thread entry point that treats its argument as the caller's atomic int. Storing 42 shows that
// the entry received exactly the pointer given to aThread_Create.
void* recordArgument(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(42);
  return nullptr;
}

TEST(Thread, RunsTheEntryWithItsArgumentAndJoinsOnce) {
  std::atomic<int> seen{0};
  aThread* thread = aThread_Create(recordArgument, &seen);
  ASSERT_NE(thread, nullptr);
  // Let the entry function return before the join: the join must still succeed.
  for (int i = 0; i < 1000 && seen.load() == 0; i++) aTime_MSSleep(5);
  // Destroy joins the thread, returns 0 on success and sets the caller's handle to nullptr.
  EXPECT_EQ(aThread_Destroy(&thread), 0);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(seen.load(), 42);

  // Destroying the now-null handle and passing a null pointer-to-handle both give nonzero. A null
  // entry function gives no thread at all.
  EXPECT_NE(aThread_Destroy(&thread), 0);
  EXPECT_NE(aThread_Destroy(nullptr), 0);
  EXPECT_EQ(aThread_Create(nullptr, &seen), nullptr);
  EXPECT_EQ(aThread_Yield(), aErrNone);
}

TEST(Mutex, NamesUpTo255CharactersAreKept) {
  struct Case {
    const char* what;
    bool hasName;
    size_t length;
    bool created;
  } cases[] = {
      {"no name", false, 0, true},
      {"empty name", true, 0, true},
      {"255 characters", true, 255, true},
      {"256 characters", true, 256, false},
      {"1000 characters", true, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name(c.length, 'm');
    // Ending the name with 'z' means a name shortened by even one character fails the comparison.
    // For length 255 the name is 254 'm' then 'z'.
    if (c.length > 0) name[c.length - 1] = 'z';
    // With hasName false, nullptr is passed while the expected name stays "". So a nameless mutex
    // must report an empty identifier, not a null one.
    aMutex* mutex = aMutex_Create(c.hasName ? name.c_str() : nullptr);
    if (!c.created) {
      EXPECT_EQ(mutex, nullptr);
      continue;
    }
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(std::string(aMutex_Identifier(mutex)), name);
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
    EXPECT_EQ(mutex, nullptr);
    // A second destroy through the same, now null, handle gives aErrParam and leaves the handle
    // null.
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrParam);
    EXPECT_EQ(mutex, nullptr);
  }
}

TEST(Mutex, AbsentHandlesAreRefused) {
  EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
  // Unlike a nameless mutex, a missing mutex has no identifier at all.
  EXPECT_EQ(aMutex_Identifier(nullptr), nullptr);
}

// State shared with the holdMutex thread. holding is set once the lock is taken, and release is
// the test's signal to unlock.
struct Holder {
  aMutex* mutex;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
};

void* holdMutex(void* arg) {
  Holder* holder = static_cast<Holder*>(arg);
  aMutex_Lock(holder->mutex);
  holder->holding = true;
  // Waits at most 6000 × 5 ms, about 30 s, so a failed test cannot leave the thread holding the
  // lock forever.
  for (int i = 0; i < 6000 && !holder->release; i++) aTime_MSSleep(5);
  aMutex_Unlock(holder->mutex);
  return nullptr;
}

TEST(Mutex, TryLockAnswersBusyWhileAnotherThreadHoldsIt) {
  Holder holder;
  holder.mutex = aMutex_Create("held");
  ASSERT_NE(holder.mutex, nullptr);
  aThread* thread = aThread_Create(holdMutex, &holder);
  ASSERT_NE(thread, nullptr);
  for (int i = 0; i < 6000 && !holder.holding; i++) aTime_MSSleep(5);
  ASSERT_TRUE(holder.holding);

  auto start = Steady::now();
  // TryLock must answer busy at once instead of waiting for the holder; the next check bounds this
  // at 1 s.
  EXPECT_EQ(aMutex_TryLock(holder.mutex), aErrBusy);
  EXPECT_LT(msSince(start), 1000);

  holder.release = true;
  // The join returns only after holdMutex has unlocked, so the TryLock that follows must succeed.
  EXPECT_EQ(aThread_Destroy(&thread), 0);
  EXPECT_EQ(aMutex_TryLock(holder.mutex), aErrNone);
  EXPECT_EQ(aMutex_Unlock(holder.mutex), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&holder.mutex), aErrNone);
}

struct Counter {
  aMutex* mutex;
  long value = 0;  // guarded by mutex only
};

void* addMany(void* arg) {
  Counter* counter = static_cast<Counter*>(arg);
  // Each of the four threads makes 20000 increments, each under the lock. Without mutual
  // exclusion, overlapping read-modify-writes would lose updates and the total would fall short of
  // 80000.
  for (int i = 0; i < 20000; i++) {
    aMutex_Lock(counter->mutex);
    counter->value++;
    aMutex_Unlock(counter->mutex);
  }
  return nullptr;
}

TEST(Mutex, LockGivesMutualExclusion) {
  Counter counter;
  counter.mutex = aMutex_Create(nullptr);
  ASSERT_NE(counter.mutex, nullptr);
  aThread* threads[4];
  for (aThread*& t : threads) {
    t = aThread_Create(addMany, &counter);
    ASSERT_NE(t, nullptr);
  }
  // Every thread is joined before the counter is read, so the value is final.
  for (aThread*& t : threads) EXPECT_EQ(aThread_Destroy(&t), 0);
  EXPECT_EQ(counter.value, 4 * 20000);
  EXPECT_EQ(aMutex_Destroy(&counter.mutex), aErrNone);
}

}  // namespace
