// labels: usb threads
// End to end: links to the project's virtual device (tools/virtual-device)
// over TCP on 127.0.0.1, over its serial pseudo-terminal and over the emulated
// USB bus. The program runs as a child of the virtual device.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "LinkTestDevice.h"
#include "VirtualDeviceHarness.h"
#include "aLink.h"
#include "aStream.h"
#include "aUEI.h"

static const bool kUnderVirtualDevice = VirtualDeviceHarness::ensure(
    SOURCE_DIR, {R"({"serial": "40F5849A", "module": 4, "model": 19,
                     "links": ["tcp", "serial", "usb"], "heartbeat_ms": 200})"});

namespace {

namespace vdev = VirtualDeviceHarness;

const uint32_t kSerial = 0x40F5849A;
const char* kSerialText = "40F5849A";

bool isHeartbeat(const aPacket* p, void*) { return p->length == 2 && p->data[0] == 0; }
bool isAddress(const aPacket* p, void*) { return p->length == 0; }

// The device's module address, asked through the link.
int moduleAddress(uint32_t id) {
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(0xAD, 0, &none);
  aLink_PutPacket(id, query);
  aPacket_Destroy(&query);
  aPacket* answer = aLink_AwaitFirst(id, isAddress, nullptr, 2000);
  int address = answer != nullptr ? answer->address : -1;
  aPacket_Destroy(&answer);
  return address;
}

// One system get of an option through the link; the record holds the reply.
bool systemGet(uint32_t id, uint8_t option, uei* record) {
  *record = uei{};
  record->module = 4;
  record->command = 3;
  record->option = static_cast<uint8_t>(ueiOPTION_GET | option);
  record->specifier = ueiSPECIFIER_REQUEST;
  record->type = ueiTypeVoid;
  aPacket* request = aUEI_CreatePacket(record);
  if (request == nullptr) return false;
  aLink_PutPacket(id, request);
  aPacket_Destroy(&request);
  // The reply carries the bare option and index.
  record->option = option;
  record->specifier = 0;
  aPacket* reply = aLink_AwaitFirst(id, aUEI_MatchReply, record, 2000);
  bool got = reply != nullptr;
  aPacket_Destroy(&reply);
  return got;
}

// How often the device's faults have acted (all of them together).
int faultHits() {
  std::string state = vdev::control(R"({"cmd": "state", "serial": "40F5849A"})");
  size_t at = state.find("\"faults\": [");
  if (at == std::string::npos) return -1;
  std::string faults = state.substr(at, state.find(']', at) - at);
  int hits = 0;
  for (size_t h = faults.find("\"hits\": "); h != std::string::npos; h = faults.find("\"hits\": ", h + 1))
    hits += atoi(faults.c_str() + h + 8);
  return hits;
}

struct Transport {
  const char* name;
  std::function<uint32_t()> create;
  bool synchronisesOnCreation;
  friend void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }
};

class LinkVirtualDevice : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUnderVirtualDevice) << "must run under tools/virtual-device/vdev.py --usb";
  }
};

// Synchronised, kept alive by answered heartbeats that never reach the queue,
// UEI requests answered; garbage on the line costs only a resynchronisation.
TEST_P(LinkVirtualDevice, StaysInStepWithTheDevice) {
  // A USB link synchronises before its creation returns: the first burst of
  // six module address queries goes unanswered, a later one is answered.
  // The other kinds start without asking.
  ASSERT_TRUE(vdev::ok(vdev::control(
      R"({"cmd": "fault", "serial": "40F5849A", "fault": {"name": "no_sync", "count": 6}})")));
  uint32_t id = GetParam().create();
  const int hits = faultHits();
  ASSERT_TRUE(vdev::ok(vdev::control(R"({"cmd": "clear_faults", "serial": "40F5849A"})")));
  ASSERT_NE(0u, id);
  EXPECT_EQ(GetParam().synchronisesOnCreation ? 6 : 0, hits);
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_EQ(nullptr, aLink_GetPacket(id));  // nothing unasked, no surplus sync answers
  EXPECT_EQ(4, moduleAddress(id));

  const int answered = vdev::heartbeats(kSerialText, "answered");
  ASSERT_GE(answered, 0);
  EXPECT_TRUE(eventually([&] { return vdev::heartbeats(kSerialText, "answered") >= answered + 3; }));
  EXPECT_EQ(0, vdev::heartbeats(kSerialText, "wrong"));
  EXPECT_EQ(0u, aLink_DrainPackets(id, isHeartbeat, nullptr));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));

  uei record;
  ASSERT_TRUE(systemGet(id, 8, &record));
  EXPECT_EQ(ueiTypeByte, record.type);
  EXPECT_EQ(19, record.value.byteVal);
  ASSERT_TRUE(systemGet(id, 9, &record));
  EXPECT_EQ(ueiTypeInt, record.type);
  EXPECT_EQ(kSerial, record.value.intVal);
  ASSERT_TRUE(systemGet(id, 63, &record));  // no such option: an error reply
  EXPECT_TRUE(record.specifier & ueiREPLY_ERROR);
  EXPECT_EQ(aErrInvalidOption, record.value.byteVal);

  // After the garbage the link asks again: its next burst goes unanswered
  // (so the resynchronisation is seen to happen), a later one succeeds.
  ASSERT_TRUE(vdev::ok(vdev::control(
      R"({"cmd": "fault", "serial": "40F5849A", "fault": {"name": "no_sync", "count": 6}})")));
  ASSERT_TRUE(vdev::ok(vdev::control(R"({"cmd": "garbage", "serial": "40F5849A"})")));
  EXPECT_TRUE(eventually([] { return faultHits() == 6; }, 8000));
  EXPECT_TRUE(eventually([&] {
    aLink_DrainPackets(id, isAddress, nullptr);
    return aLink_GetStatus(id) == linkStatusRunning && moduleAddress(id) == 4;
  }, 8000));
  ASSERT_TRUE(systemGet(id, 8, &record));
  EXPECT_EQ(19, record.value.byteVal);
  vdev::control(R"({"cmd": "clear_faults", "serial": "40F5849A"})");
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
}

// A USB read waits long for bytes, since their arrival ends the wait at once.
// A synchronisation asked for, or a stop, must end the wait too instead of
// sitting it out: here the reads wait up to 3 s, and each step starts right
// after a reply, when the input thread has just begun a new wait.
TEST(LinkVirtualDeviceUsb, SynchronisationAndStopDoNotWaitOutAnIdleRead) {
  ASSERT_TRUE(kUnderVirtualDevice) << "must run under tools/virtual-device/vdev.py --usb";
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point began) { return Clock::now() - began; };
  ASSERT_TRUE(vdev::ok(vdev::control(R"({"cmd": "set", "serial": "40F5849A", "heartbeat_ms": 0})")));
  const uint32_t shortWait = aStream_GetIdleWait();
  aStream_SetIdleWait(3000);
  uint32_t id = aLink_CreateUSB(kSerial);
  ASSERT_NE(0u, id);
  ASSERT_EQ(4, moduleAddress(id));
  Clock::time_point began = Clock::now();
  EXPECT_EQ(aErrNone, aLink_Sync(id));
  EXPECT_LT(since(began), std::chrono::milliseconds(1500));
  ASSERT_EQ(4, moduleAddress(id));
  began = Clock::now();
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
  EXPECT_LT(since(began), std::chrono::milliseconds(1500));
  aStream_SetIdleWait(shortWait);
  vdev::control(R"({"cmd": "set", "serial": "40F5849A", "heartbeat_ms": 200})");
}

INSTANTIATE_TEST_SUITE_P(
    Transports, LinkVirtualDevice,
    ::testing::Values(
        Transport{"Tcp",
                  [] { return aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), vdev::tcpPort(kSerialText)); },
                  false},
        Transport{"Serial",
                  [] { return aLink_CreateSerial(kSerial, vdev::ptyPath(kSerialText).c_str(), 115200); },
                  false},
        Transport{"Usb", [] { return aLink_CreateUSB(kSerial); }, true}),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
