// labels: threads
// Packet debug log: the record ring, a link's log and the logger's file lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "LinkTestDevice.h"
#include "aLink.h"
#include "aPacketLog.h"

namespace {

// Holds the outcome of one aPacketLog_Get call; length is the buffer capacity going in and the
// record's length coming out.
struct Record {
  uint8_t direction = 0;
  uint32_t length = 0;
  Bytes bytes;
  aErr result = aErrNone;
};

// The buffer is sized to capacity and length starts at capacity; only on success are the bytes
// trimmed to the reported length, so on failure bytes keeps capacity entries while length and
// direction keep whatever Get wrote.
Record take(aPacketLog* log, uint32_t capacity = 255) {
  Record r;
  r.bytes.resize(capacity);
  r.length = capacity;
  r.result = aPacketLog_Get(log, &r.direction, &r.length, r.bytes.data());
  if (r.result == aErrNone) r.bytes.resize(r.length);
  return r;
}

// A 3-byte payload takes 5 ring bytes, so a record costs its payload plus 2: 14 + 2 = 16 would
// fill the 16-byte ring and is refused with nothing stored, while 13 + 2 = 15 fits. The second
// Destroy, on a handle already set to null, still returns aErrNone.
TEST(PacketLog, RecordMustLeaveOneByteFree) {
  aPacketLog* log = aPacketLog_Create(16);
  ASSERT_NE(nullptr, log);
  Bytes payload(14, 0x11);
  EXPECT_EQ(aErrOverrun, aPacketLog_Put(log, 1, 14, payload.data()));
  EXPECT_EQ(aErrNotFound, take(log).result);
  EXPECT_EQ(aErrNone, aPacketLog_Put(log, 1, 13, payload.data()));
  Record r = take(log);
  EXPECT_EQ(aErrNone, r.result);
  EXPECT_EQ(13u, r.length);
  EXPECT_EQ(aErrNone, aPacketLog_Destroy(&log));
  EXPECT_EQ(nullptr, log);
  EXPECT_EQ(aErrNone, aPacketLog_Destroy(&log));
}

TEST(PacketLog, FullRingDropsJustEnoughOldestRecordsAndWraps) {
  aPacketLog* log = aPacketLog_Create(20);
  // Three 5-byte records (15 bytes); a fourth needs one of them gone.
  for (uint8_t i = 1; i <= 3; i++) {
    const uint8_t b[3] = {i, i, i};
    ASSERT_EQ(aErrNone, aPacketLog_Put(log, 2, 3, b));
  }
  const uint8_t b4[3] = {4, 4, 4};
  // 15 of 20 bytes are used and a 5-byte record would leave no byte free, so only the oldest
  // record (1) is dropped; the new record's bytes run past the end of the ring and continue at its
  // start.
  ASSERT_EQ(aErrNone, aPacketLog_Put(log, 1, 3, b4));  // wraps around the end
  for (uint8_t expect : {2, 3, 4}) {
    Record r = take(log);
    ASSERT_EQ(aErrNone, r.result);
    EXPECT_EQ((Bytes{expect, expect, expect}), r.bytes);
  }
  EXPECT_EQ(aErrNotFound, take(log).result);
  aPacketLog_Destroy(&log);
}

TEST(PacketLog, ShortDestinationKeepsTheRecord) {
  aPacketLog* log = aPacketLog_Create(64);
  const uint8_t b[5] = {1, 2, 3, 4, 5};
  aPacketLog_Put(log, 3, 5, b);
  // A 3-byte buffer cannot hold the 5-byte record: Get reports aErrOverrun but still gives the
  // needed length and the direction, and leaves the record in the ring for the retry below.
  Record r = take(log, 3);
  EXPECT_EQ(aErrOverrun, r.result);
  EXPECT_EQ(5u, r.length);
  EXPECT_EQ(3, r.direction);
  r = take(log, 5);
  EXPECT_EQ(aErrNone, r.result);
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), r.bytes);
  aPacketLog_Destroy(&log);
}

// Each line is the byte count, '>' for direction 1 or '<' otherwise, then one "0x" hex value per
// byte with no leading zeros and a trailing space, ending in CR LF. Direction 3 writes the bytes
// as raw text instead, including the zero, so that expected line is built with an explicit length
// of 12.
TEST(PacketLog, LineFormat) {
  struct Case {
    uint8_t direction;
    Bytes bytes;
    std::string line;
  } cases[] = {
      {1, {2, 3, 3, 0x48, 0x20}, "5 > 0x2 0x3 0x3 0x48 0x20 \r\n"},
      {2, {4, 0}, "2 < 0x4 0x0 \r\n"},
      {3, {'S', 'T', 'A', 'R', 'T', 0}, std::string("6 < START\0\r\n", 12)},
  };
  for (const Case& c : cases) {
    char out[128];
    // The returned count is used as the line's length, so an embedded zero byte is compared too.
    size_t n = aPacketLog_FormatLine(out, sizeof out, c.direction, static_cast<uint32_t>(c.bytes.size()),
                                     c.bytes.data());
    EXPECT_EQ(c.line, std::string(out, n));
  }
}

// Each test gets a TCP link to its own device, and SetUp waits until the device has seen the
// link's {0xAF, 1, 1} packet once.
class LinkLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = aLink_CreateTCPIP(0x77777777, TcpDevice::address(), device.port());
    ASSERT_NE(0u, id);
    ASSERT_TRUE(device.waitCount({0xAF, 1, 1}, 1));
  }
  void TearDown() override { aLink_Destroy(&id); }
  TcpDevice device{2};
  uint32_t id = 0;
};

// Disable and Read need an enabled log (aErrNotReady). A size one above 2^26 and an unknown link
// id are both aErrParam, and the size cannot change while the log is enabled (aErrBusy).
TEST_F(LinkLogTest, SizeAndStateRules) {
  EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Disable(id));
  uint8_t direction;
  uint32_t length = 8;
  uint8_t buffer[8];
  EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Read(id, &direction, &length, buffer));
  EXPECT_EQ(aErrParam, aLink_PacketDebug_SetLogSize(id, 67108865));
  EXPECT_EQ(aErrParam, aLink_PacketDebug_Enable(0x7FFFFFF2));
  EXPECT_EQ(aErrNone, aLink_PacketDebug_SetLogSize(id, 16));
  EXPECT_EQ(aErrNone, aLink_PacketDebug_Enable(id));
  EXPECT_EQ(aErrBusy, aLink_PacketDebug_SetLogSize(id, 1024));
  // The stored size took effect: 14 payload bytes can never fit in 16.
  Bytes big(14, 1);
  // 14 + 2 = 16 bytes would leave no byte free in the 16-byte ring, while 1024 would have taken
  // it.
  EXPECT_EQ(aErrOverrun, aLink_PacketDebug_Write(id, 3, 14, big.data()));
  EXPECT_EQ(aErrNone, aLink_PacketDebug_Disable(id));
}

TEST_F(LinkLogTest, LoggerWritesSentAndReceivedPacketsAsLines) {
  // mkstemp makes a unique empty file; it is closed again because the logger opens it by path.
  char path[] = "/tmp/link-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(aErrNone, aLink_PacketDebug_Enable(id));
  aLogger* logger = aLogger_Create(id, aLink_PacketDebug_LogCallback, path);
  ASSERT_NE(nullptr, logger);
  ASSERT_EQ(aErrNone, aLogger_Enable(logger));
  const uint8_t start[6] = {'S', 'T', 'A', 'R', 'T', 0};
  ASSERT_EQ(aErrNone, aLink_PacketDebug_Write(id, 3, 6, start));

  const uint8_t data[3] = {3, 0x48, 0x20};
  // Address 2 with 3 data bytes is logged as 5 bytes, 0x2 0x3 0x3 0x48 0x20: the address, the data
  // length, then the data.
  aPacket* p = aPacket_CreateWithData(2, 3, data);
  ASSERT_EQ(aErrNone, aLink_PutPacket(id, p));
  aPacket_Destroy(&p);
  p = aLink_AwaitPacket(id, 3000);  // the device's echo
  ASSERT_NE(nullptr, p);
  aPacket_Destroy(&p);

  const std::string expected = std::string("6 < START\0\r\n", 12) +
                               "5 > 0x2 0x3 0x3 0x48 0x20 \r\n"
                               "5 < 0x2 0x3 0x3 0x48 0x20 \r\n";
  std::string text;
  // The file is reread until it holds at least the expected bytes, and then compared exactly, so
  // any extra or reordered line also fails.
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
    return text.size() >= expected.size();
  }));
  EXPECT_EQ(expected, text);
  EXPECT_EQ(aErrNone, aLogger_Disable(logger));
  EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
  EXPECT_EQ(nullptr, logger);
  // A second Destroy on the nulled handle succeeds, while Enable on null is rejected with
  // aErrParam.
  EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
  EXPECT_EQ(aErrParam, aLogger_Enable(nullptr));
  std::remove(path);
}

}  // namespace
