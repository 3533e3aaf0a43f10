// labels: threads
// Serial links (COBS-framed) against a stand-in device on a pseudo-terminal.
#include <gtest/gtest.h>

#include "LinkTestDevice.h"
#include "aLink.h"

namespace {

// Matches nonempty packets whose address equals the module that ref points to, so zero-length
// packets never satisfy an await.
bool fromModule(const aPacket* p, void* ref) {
  return p->address == *static_cast<uint8_t*>(ref) && p->length > 0;
}

// Sends one 4-byte packet to the module and waits up to 3000 ms for the first matching echo, which
// must have 4 bytes, carry value and keep the zero at data[2].
bool roundTrip(uint32_t id, uint8_t module, uint8_t value) {
  const uint8_t data[4] = {0x17, value, 0, 0xA5};  // a zero byte crosses COBS intact
  aPacket* p = aPacket_CreateWithData(module, 4, data);
  aErr put = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  if (put != aErrNone) return false;
  aPacket* echo = aLink_AwaitFirst(id, fromModule, &module, 3000);
  bool ok = echo != nullptr && echo->length == 4 && echo->data[1] == value && echo->data[2] == 0;
  aPacket_Destroy(&echo);
  return ok;
}

// Opening the same serial number on the same port returns the existing id and counts a second
// reference. The first Destroy leaves the link running; the second invalidates the id, and the
// device then sees {0xAF, 1, 0}.
TEST(LinkSerial, TwoCreationsShareOneIdAndTwoDestroysReleaseIt) {
  PtyDevice device;
  uint32_t first = aLink_CreateSerial(0x0BADCAFE, device.name().c_str(), 115200);
  ASSERT_NE(0u, first);
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(first));
  EXPECT_TRUE(device.waitCount({0xAF, 1, 1}, 1));
  EXPECT_TRUE(roundTrip(first, device.module(), 1));

  uint32_t second = aLink_CreateSerial(0x0BADCAFE, device.name().c_str(), 115200);
  EXPECT_EQ(first, second);
  const uint32_t id = first;
  EXPECT_EQ(aErrNone, aLink_Destroy(&first));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_EQ(aErrNone, aLink_Destroy(&second));
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(id));
  EXPECT_TRUE(device.waitCount({0xAF, 1, 0}, 1));
}

TEST(LinkSerial, UnsupportedRateOrPortLeavesNothingBehind) {
  PtyDevice device;
  // An unsupported rate and a missing port both give 0.
  EXPECT_EQ(0u, aLink_CreateSerial(0x0BADF00D, device.name().c_str(), 14400));
  EXPECT_EQ(0u, aLink_CreateSerial(0x0BADF00D, "/dev/no-such-port-here", 9600));
  uint32_t id = aLink_CreateSerial(0x0BADF00D, device.name().c_str(), 9600);
  ASSERT_NE(0u, id);
  // Neither failed attempt left a live link at the two ids just below the new one.
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(id - 1));
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(id - 2));
  EXPECT_TRUE(roundTrip(id, device.module(), 2));
  aLink_Destroy(&id);
}

TEST(LinkSerial, HeartbeatsAreAnswered) {
  PtyDevice device;
  uint32_t id = aLink_CreateSerial(0x0BADBEEF, device.name().c_str(), 230400);
  ASSERT_NE(0u, id);
  device.heartbeat(1);
  // A heartbeat with value 1 is answered with {module, 2, 0, 3}, and it never reaches the receive
  // queue.
  EXPECT_TRUE(device.waitCount({device.module(), 2, 0, 3}, 1));
  EXPECT_EQ(nullptr, aLink_AwaitPacket(id, 200));
  aLink_Destroy(&id);
}

TEST(LinkSerial, CorruptFrameMakesTheLinkResynchronise) {
  PtyDevice device;
  uint32_t id = aLink_CreateSerial(0x0BAD0001, device.name().c_str(), 115200);
  ASSERT_NE(0u, id);
  device.sendRaw(PtyDevice::frame({device.module(), 1, 9}, true));
  // The corrupt frame makes the link send six {0xAD, 0} packets to the device before it is running
  // again.
  EXPECT_TRUE(device.waitCount({0xAD, 0}, 6));
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
  // Removes the empty packets still queued, so the round trip starts from an empty queue.
  aLink_DrainPackets(id, [](const aPacket* p, void*) { return p->length == 0; }, nullptr);
  EXPECT_TRUE(roundTrip(id, device.module(), 3));
  aLink_Destroy(&id);
}

TEST(LinkSerial, ResetCannotReopenAPortAndLeavesAStoppedLink) {
  PtyDevice device;
  uint32_t id = aLink_CreateSerial(0x0BAD0002, device.name().c_str(), 115200);
  ASSERT_NE(0u, id);
  // A serial link cannot reopen its port, so Reset fails and leaves the id invalid; sending then
  // produces no echo, but Destroy still releases the id.
  EXPECT_NE(aErrNone, aLink_Reset(id));
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(id));
  aPacket* p = aPacket_CreateWithData(device.module(), 1, reinterpret_cast<const uint8_t*>("x"));
  aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  EXPECT_EQ(nullptr, aLink_AwaitFirst(id, fromModule, nullptr, 100));
  EXPECT_EQ(aErrNone, aLink_Destroy(&id));
}

}  // namespace
