// labels: threads
// TCP/IP links against a stand-in device on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "LinkTestDevice.h"
#include "aLink.h"

namespace {

// The packets the device counts when a link is set up and when it is released.
const Bytes kRouteOn{0xAF, 1, 1};
const Bytes kRouteOff{0xAF, 1, 0};

// Only nonempty packets from the given module count as an echo.
bool fromModule(const aPacket* p, void* ref) {
  return p->address == *static_cast<uint8_t*>(ref) && p->length > 0;
}

// Sends one packet to the device and waits for its echo.
bool roundTrip(uint32_t id, uint8_t module, uint8_t value) {
  const uint8_t data[3] = {0x17, value, 0xA5};
  aPacket* p = aPacket_CreateWithData(module, 3, data);
  aErr put = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  if (put != aErrNone) return false;
  aPacket* echo = aLink_AwaitFirst(id, fromModule, &module, 3000);
  bool ok = echo != nullptr && echo->length == 3 && echo->data[1] == value;
  aPacket_Destroy(&echo);
  return ok;
}

// The same serial number, address and port reuse one id and one TCP connection, while another
// serial number gets its own id. kRouteOff is expected twice because other was released too, and
// destroying a released id gives aErrParam.
TEST(LinkTcp, CreatesSharesAndReleasesOneLinkPerDevice) {
  TcpDevice device;
  uint32_t first = aLink_CreateTCPIP(0x40F5849A, TcpDevice::address(), device.port());
  ASSERT_NE(0u, first);
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(first));
  EXPECT_TRUE(device.waitCount(kRouteOn, 1));
  EXPECT_TRUE(roundTrip(first, device.module(), 1));

  uint32_t second = aLink_CreateTCPIP(0x40F5849A, TcpDevice::address(), device.port());
  EXPECT_EQ(first, second);
  EXPECT_EQ(1, device.connections());

  // Another serial number is another link, with its own connection.
  uint32_t other = aLink_CreateTCPIP(0x11111111, TcpDevice::address(), device.port());
  EXPECT_NE(0u, other);
  EXPECT_NE(first, other);
  aLink_Destroy(&other);

  const uint32_t id = first;
  EXPECT_EQ(aErrNone, aLink_Destroy(&second));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_TRUE(roundTrip(id, device.module(), 2));
  EXPECT_EQ(aErrNone, aLink_Destroy(&first));
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(id));
  EXPECT_TRUE(device.waitCount(kRouteOff, 2));
  uint32_t again = id;
  EXPECT_EQ(aErrParam, aLink_Destroy(&again));
}

TEST(LinkTcp, NothingListeningGivesNoLink) {
  uint16_t port;
  {
    // Once this device is gone its port has no listener, so the creation below fails.
    TcpDevice gone;
    port = gone.port();
  }
  EXPECT_EQ(0u, aLink_CreateTCPIP(0x22222222, TcpDevice::address(), port));
  // The failed creation left no entry behind: a retry makes a fresh link.
  TcpDevice device;
  uint32_t id = aLink_CreateTCPIP(0x22222222, TcpDevice::address(), device.port());
  ASSERT_NE(0u, id);
  // The failed attempt left no live link at the id just below.
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(id - 1));
  aLink_Destroy(&id);
}

TEST(LinkTcp, HeartbeatsKeepTheLinkAndStayOutOfTheQueue) {
  TcpDevice device;
  uint32_t id = aLink_CreateTCPIP(0x33333333, TcpDevice::address(), device.port());
  ASSERT_NE(0u, id);
  ASSERT_TRUE(device.waitCount(kRouteOn, 1));  // the device has taken the connection
  // Heartbeat values 0, 1, 0 give two {module, 2, 0, 2} answers and one {module, 2, 0, 3}, and
  // none of them is queued for the caller.
  for (uint8_t v : {0, 1, 0}) device.heartbeat(v);
  EXPECT_TRUE(device.waitCount({device.module(), 2, 0, 2}, 2));
  EXPECT_TRUE(device.waitCount({device.module(), 2, 0, 3}, 1));
  EXPECT_EQ(nullptr, aLink_AwaitPacket(id, 200));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  aLink_Destroy(&id);
}

TEST(LinkTcp, ResynchronisesAfterLosingFraming) {
  TcpDevice device;
  uint32_t id = aLink_CreateTCPIP(0x44444444, TcpDevice::address(), device.port());
  ASSERT_NE(0u, id);
  ASSERT_TRUE(device.waitCount(kRouteOn, 1));
  device.sendRaw({0x07, 0x02, 0x01});  // odd address: framing lost
  // Losing framing makes the link send six {0xAD, 0} packets before its status returns to running.
  EXPECT_TRUE(device.waitCount({0xAD, 0}, 6));
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
  aLink_DrainPackets(id, [](const aPacket* p, void*) { return p->length == 0; }, nullptr);
  EXPECT_TRUE(roundTrip(id, device.module(), 3));
  aLink_Destroy(&id);
}

TEST(LinkTcp, DeviceThatStopsAnsweringIsDetected) {
  TcpDevice device;
  uint32_t id = aLink_CreateTCPIP(0x55555555, TcpDevice::address(), device.port());
  ASSERT_NE(0u, id);
  // With a limit of 600, a device that goes silent drives the status away from running, and the
  // link is running again once the device answers.
  ASSERT_EQ(aErrNone, aLink_SetSilenceLimit(id, 600));
  device.silent.store(true);
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) != linkStatusRunning; }));
  device.silent.store(false);
  EXPECT_TRUE(eventually([&] { return aLink_GetStatus(id) == linkStatusRunning; }));
  aLink_Destroy(&id);
}

TEST(LinkTcp, ResetReconnects) {
  TcpDevice device;
  uint32_t id = aLink_CreateTCPIP(0x66666666, TcpDevice::address(), device.port());
  ASSERT_NE(0u, id);
  // Reset returns with the link running on a fresh connection, which the device counts as its
  // second.
  EXPECT_EQ(aErrNone, aLink_Reset(id));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  EXPECT_TRUE(eventually([&] { return device.connections() == 2; }));
  EXPECT_TRUE(roundTrip(id, device.module(), 4));
  aLink_Destroy(&id);
}

TEST(LinkTcp, ThousandLinksComeAndGo) {
  // Run under the address sanitizer this shows that nothing leaks.
  TcpDevice device;
  uint32_t last = 0;
  // Each new id is greater than the one before, so ids are not reused after Destroy.
  for (int i = 0; i < 1000; i++) {
    uint32_t id = aLink_CreateTCPIP(0x88888888, TcpDevice::address(), device.port());
    ASSERT_NE(0u, id) << i;
    ASSERT_GT(id, last);
    last = id;
    ASSERT_EQ(aErrNone, aLink_Destroy(&id));
  }
  EXPECT_EQ(linkStatusInvalid, aLink_GetStatus(last));
}

}  // namespace
