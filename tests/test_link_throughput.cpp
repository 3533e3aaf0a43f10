// labels: usb
// Throughput without loss: a sender that outruns the link is held back, never
// dropped. Against the virtual device over TCP on 127.0.0.1 and the emulated
// USB bus; the program runs as a child of the virtual device. (Not in the
// thread-sanitizer set: libusb's own transfer bookkeeping, which that run does
// not see into, reports races under this load.)
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VirtualDeviceHarness.h"
#include "aError.h"
#include "aLink.h"

static const bool kUnderVirtualDevice = VirtualDeviceHarness::ensure(
    SOURCE_DIR, {R"({"serial": "40F5849A", "module": 4, "model": 19, "links": ["tcp", "usb"], "heartbeat_ms": 200})"});

namespace {

namespace vdev = VirtualDeviceHarness;

const uint32_t kSerial = 0x40F5849A;

struct Transport {
  const char* name;
  std::function<uint32_t()> create;
  friend void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }
};

class LinkThroughput : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUnderVirtualDevice) << "must run under tools/virtual-device/vdev.py --usb";
  }
};

// 10,000 full echo requests put as fast as one thread can, each answered in order.
TEST_P(LinkThroughput, TenThousandPacketsArriveInOrder) {
  uint32_t id = GetParam().create();
  ASSERT_NE(0u, id);
  const int kCount = 10000;
  // The reader collects the replies while the writer sends; both directions
  // carry 10,000 full packets.
  struct Echo {
    static bool test(const aPacket* p, void*) { return p->length == 28 && p->data[0] == 0x17; }
  };
  std::vector<int> order;
  order.reserve(kCount);
  std::thread reader([&] {
    while (static_cast<int>(order.size()) < kCount) {
      aPacket* reply = aLink_AwaitFirst(id, Echo::test, nullptr, 5000);
      if (reply == nullptr) return;
      order.push_back(reply->data[1] << 8 | reply->data[2]);
      aPacket_Destroy(&reply);
    }
  });
  int sent = 0;
  for (; sent < kCount; sent++) {
    uint8_t data[28] = {0x17, static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent)};
    for (int i = 3; i < 28; i++) data[i] = static_cast<uint8_t>(sent + i);
    aPacket* packet = aPacket_CreateWithData(4, 28, data);
    aErr put = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    if (put != aErrNone) {
      ADD_FAILURE() << "put " << sent << ": " << aError_GetErrorText(put);
      break;
    }
  }
  reader.join();
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
  EXPECT_EQ(kCount, sent);
  ASSERT_EQ(static_cast<size_t>(kCount), order.size());
  for (int i = 0; i < kCount; i++) ASSERT_EQ(i, order[i]) << "reply " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, LinkThroughput,
    ::testing::Values(
        Transport{"Tcp",
                  [] { return aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), vdev::tcpPort("40F5849A")); }},
        Transport{"Usb", [] { return aLink_CreateUSB(kSerial); }}),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
