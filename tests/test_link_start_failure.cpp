// labels: threads
// link options: -Wl,--wrap=_Z14aThread_CreatePFPvS_ES_
// A link whose second thread cannot be started: the first one is stopped and
// joined again, so that no thread is left running on a released record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aLink.h"
#include "aStream.h"
#include "aThread.h"

namespace {

std::atomic<int> gCreations{0};
std::atomic<int> gFailAt{0};  // the creation (counted from 1) that fails; 0 for none
std::atomic<int> gRunning{0};
std::atomic<int> gDeletes{0};

struct Started {
  aThreadProc proc;
  void* arg;
};

void* sCounted(void* raw) {
  Started started = *static_cast<Started*>(raw);
  delete static_cast<Started*>(raw);
  gRunning++;
  void* result = started.proc(started.arg);
  gRunning--;
  return result;
}

aErr sGet(uint8_t*, void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return aErrNotReady;
}
aErr sPut(uint8_t, void*) { return aErrNone; }
aErr sWrite(const uint8_t*, uint64_t, void*) { return aErrNone; }
aErr sDelete(void*) {
  gDeletes++;
  return aErrNone;
}

bool settles(int running) {
  for (int i = 0; i < 200 && gRunning.load() != running; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gRunning.load() == running;
}

}  // namespace

extern "C" aThread* __real__Z14aThread_CreatePFPvS_ES_(aThreadProc proc, void* arg);

extern "C" aThread* __wrap__Z14aThread_CreatePFPvS_ES_(aThreadProc proc, void* arg) {
  if (++gCreations == gFailAt.load()) return nullptr;
  Started* started = new Started{proc, arg};
  aThread* thread = __real__Z14aThread_CreatePFPvS_ES_(sCounted, started);
  if (thread == nullptr) delete started;
  return thread;
}

TEST(LinkStartFailure, NoThreadOutlivesAFailedStart) {
  for (int failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    gCreations = 0;
    gDeletes = 0;
    gFailAt = failAt;
    aStreamRef stream = aStream_Create(sGet, sPut, sWrite, sDelete, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(aLink_Create(stream), 0u);
    EXPECT_EQ(gCreations.load(), failAt);  // the output thread is not tried after the input thread failed
    EXPECT_EQ(gRunning.load(), 0);         // joined before the record was released
    EXPECT_EQ(gDeletes.load(), 1);
  }
  // With threads to be had, the same stream kind makes a running link.
  gFailAt = 0;
  aStreamRef stream = aStream_Create(sGet, sPut, sWrite, sDelete, nullptr);
  uint32_t id = aLink_Create(stream);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(settles(2));
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  EXPECT_EQ(gRunning.load(), 0);
}
