// labels: usb threads
// USB links against emulated devices. The program re-executes itself under the
// USB test double (tools/usb-double); the test plays the device through its
// control socket ("send" queues IN data; the record lists OUT transfer sizes).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestDevice.h"
#include "UsbDouble.h"
#include "aLink.h"
#include "aStream_USB.h"
#include "qvusb.h"

static const bool kUnderUsbDouble = UsbDouble::ensureHarness(SOURCE_DIR);

namespace {

using Clock = std::chrono::steady_clock;

class LinkUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUnderUsbDouble) << "must run under tools/usb-double";
    // A sink device answers only what the test sends.
    ASSERT_EQ(UsbDouble::command("add name=dev,pid=0x13,serial=40F5849A,mps=64,model=sink"), "dev");
    Quorvelle_libusb_exit();
  }
  void TearDown() override {
    UsbDouble::command("remove dev");
    Quorvelle_libusb_exit();
  }
  static std::vector<int> out() { return UsbDouble::record("dev", "out"); }
  static size_t countOut(int size) {
    size_t n = 0;
    for (int s : out()) n += (s == size);
    return n;
  }
};

TEST_F(LinkUsbTest, DeviceThatNeverSynchronisesGivesNoLink) {
  auto start = Clock::now();
  EXPECT_EQ(0u, aLink_CreateUSB(0x40F5849A));
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(countOut(2), 6u);  // it did ask
  // Nothing is left holding the device: it can be opened again at once.
  aStreamRef stream = nullptr;
  EXPECT_EQ(aErrNone, aStream_CreateUSB(0x40F5849A, &stream));
  aStream_Destroy(&stream);
}

TEST_F(LinkUsbTest, SynchronisesKeepsAliveAndAnswersHeartbeats) {
  auto creation = std::async(std::launch::async, [] { return aLink_CreateUSB(0x40F5849A); });
  // The first synchronisation burst goes out; answer it from module 4.
  ASSERT_TRUE(eventually([] { return countOut(2) >= 1; }, 8000));
  ASSERT_EQ("", UsbDouble::command("send dev 04000400"));
  uint32_t id = creation.get();
  ASSERT_NE(0u, id);
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_EQ(nullptr, aLink_GetPacket(id));  // surplus answers were dropped

  // A second creation for the device shares the link.
  uint32_t again = aLink_CreateUSB(0x40F5849A);
  EXPECT_EQ(id, again);
  aLink_Destroy(&again);

  ASSERT_EQ("", UsbDouble::command("send dev 04020001"));  // heartbeat, answered with 4 bytes
  EXPECT_TRUE(eventually([] { return countOut(4) >= 1; }));
  ASSERT_EQ("", UsbDouble::command("send dev 04021701"));  // an ordinary packet
  aPacket* p = aLink_AwaitPacket(id, 3000);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0x17, p->data[0]);
  aPacket_Destroy(&p);
  EXPECT_EQ(nullptr, aLink_GetPacket(id));  // the heartbeat never reached the queue

  // A request goes out as one transfer of its wire bytes.
  const uint8_t data[3] = {3, 0x48, 0x20};
  p = aPacket_CreateWithData(4, 3, data);
  const size_t fives = countOut(5);
  ASSERT_EQ(aErrNone, aLink_PutPacket(id, p));
  aPacket_Destroy(&p);
  EXPECT_TRUE(eventually([&] { return countOut(5) > fives; }));

  const size_t threes = countOut(3);
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
  EXPECT_EQ(threes + 1, countOut(3));  // force-route off went out before the end
}

}  // namespace
