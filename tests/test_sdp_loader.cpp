// i.MX serial download protocol: packet bytes and reply rules, the loader's
// decisions against a scripted transport, and the UART transport against the
// simulated boot ROM on a pseudo-terminal.
// labels: recovery
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "BootRomSim.h"
#include "SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Seeded, so each test's image is the same on every run; each byte is the low 8 bits of one
// generator output.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// A HID reply: report 3 with the HAB state, report 4 with the status word.
Bytes hidReply(uint32_t status, size_t size = HID_SDPLoader::REPLY_SIZE) {
  // Report 3 and four HAB bytes, then report 4, so the status word lands at bytes 6 to 9.
  Bytes r = {3, 0x56, 0x78, 0x78, 0x56, 4};
  // The status is written least significant byte first, so 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(status >> (8 * i)));
  // Pads with zeros up to size or cuts the reply short; size 5 drops the status word entirely.
  r.resize(size, 0);
  return r;
}

TEST(SDPPackets, CommandAndDataPacketBytes) {
  Bytes write = SDP::commandPacket(SDP::WRITE_FILE, 0x20000000, SDP::FORMAT_32, 300);
  // Report 1, the command byte twice, address 0x20000000 most significant byte first, format 0x20,
  // count 300 as 00 00 01 2C, then five zero bytes.
  EXPECT_EQ(write, (Bytes{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x2C, 0, 0, 0, 0, 0}));
  Bytes status = SDP::commandPacket(SDP::ERROR_STATUS, 0, 0, 0);
  EXPECT_EQ(status, (Bytes{1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes read = SDP::commandPacket(SDP::READ_REGISTER, 0x401F4410, SDP::FORMAT_32, 4);
  EXPECT_EQ(read, (Bytes{1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
  Bytes jump = SDP::commandPacket(SDP::JUMP_ADDRESS, 0x20000400, 0, 0);
  EXPECT_EQ(jump, (Bytes{1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes piece(2000, 7);
  Bytes data = SDP::dataPacket(piece.data(), piece.size());
  // 2000 bytes go in, yet one packet holds only the report id and the first 1024 bytes;
  // writeLoader does the splitting.
  ASSERT_EQ(data.size(), 1025u);
  EXPECT_EQ(data[0], 2);
}

TEST(SDPReplies, CompleteRepliesOfBothTransports) {
  HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
  uint32_t value = 0;
  // In a reply of the default size, word 0 is the status word at bytes 6 to 9.
  EXPECT_TRUE(hid.getDataFromBuffer(hidReply(0x88888888), 0, value));
  EXPECT_EQ(value, 0x88888888u);
  // Replies of each of these other sizes are refused as incomplete.
  for (size_t size : {69u, 71u, 5u, 0u}) {
    value = 0;
    EXPECT_FALSE(hid.getDataFromBuffer(hidReply(0x88888888, size), 0, value)) << size;
  }
  Bytes r = hidReply(0);
  r[66] = 0x44;  // word 15 at 6 + 60
  value = 0x1;
  // Word 15 spans bytes 66 to 69, so 0x44 combined with the starting 1 gives 0x45.
  EXPECT_TRUE(hid.getDataFromBuffer(r, 15, value));
  EXPECT_EQ(value, 0x45u) << "ORed into the value";
  // Word 16 would run past the end of the reply.
  EXPECT_FALSE(hid.getDataFromBuffer(r, 16, value));

  Serial_SDPLoader uart("/nonexistent");
  // A UART reply has no report ids: four HAB bytes, then status word 0 at bytes 4 to 7.
  Bytes u = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
  value = 0;
  EXPECT_TRUE(uart.getDataFromBuffer(u, 0, value));
  EXPECT_EQ(value, 0x88888888u);
  EXPECT_FALSE(uart.getDataFromBuffer(u, 1, value)) << "needs 12 bytes";
  u.resize(7);
  // Seven bytes cut word 0 short.
  EXPECT_FALSE(uart.getDataFromBuffer(u, 0, value));
}

// A scripted ROM behind the transport interface, judged by the HID reply rule.
struct ScriptedRom : SDPLoader_Interface {
  // The fixture's packet log, appended to on every write.
  std::vector<Bytes>* sent;
  // When set, writes are logged but no reply is queued, so every read returns 0.
  bool silent = false;
  int speakAfterPieces = -1;  // queue an error reply after this many data packets
  // Copied into bytes 1 to 4 of each status reply.
  uint32_t hab = 0x56787856;
  bool refuseJump = false;
  // Queued once the data packets have carried as many bytes as WRITE_FILE announced.
  uint32_t finalStatus = 0x88888888;
  // Applies to status and register replies only; jump and data replies keep the full size.
  size_t replySize = HID_SDPLoader::REPLY_SIZE;
  // Register replies give fuse[0] for an address whose low byte is 0x10 (0x401F4410) and fuse[1]
  // for any other.
  uint32_t fuse[2] = {0xCAFEF00D, 0x0BADBEEF};
  // Replies waiting to be read, one per readData call, oldest first.
  std::deque<Bytes> replies;
  // Byte counts announced and carried; tests reset received before reusing the object for another
  // write.
  uint32_t expected = 0, received = 0;
  int pieces = 0;
  // Used here only to parse replies by the HID rule.
  HID_SDPLoader rule{0, 0};

  explicit ScriptedRom(std::vector<Bytes>* log) : sent(log) {}
  bool init() override { return true; }
  ssize_t writeData(const Bytes& p) override {
    sent->push_back(p);
    if (silent) return static_cast<ssize_t>(p.size());
    if (p[0] == 1 && p[1] == SDP::ERROR_STATUS) {
      replies.push_back(hidReply(0xF0F0F0F0, replySize));
      // Overwrites the reply's HAB bytes with the configured state, low byte first.
      for (int i = 0; i < 4; ++i) replies.back()[1 + i] = static_cast<uint8_t>(hab >> (8 * i));
    }
    if (p[0] == 1 && p[1] == SDP::JUMP_ADDRESS)
      replies.push_back(refuseJump ? hidReply(0x8D00C0DE) : Bytes{3, 0x56, 0x78, 0x78, 0x56});
    // The count comes from bytes 8 to 11, most significant first, so 300 arrives as 00 00 01 2C.
    if (p[0] == 1 && p[1] == SDP::WRITE_FILE) expected = static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
    if (p[0] == 1 && p[1] == SDP::READ_REGISTER)
      replies.push_back(hidReply(p[6] == 0x10 ? fuse[0] : fuse[1], replySize));
    if (p[0] == 2) {
      // Counts payload only, leaving out the report id byte.
      received += static_cast<uint32_t>(p.size() - 1);
      if (++pieces == speakAfterPieces) replies.push_back(hidReply(0x0EEEEEEE));
      // Only exact equality triggers it, so a write whose bytes overshoot the count never gets its
      // final status.
      if (received == expected) replies.push_back(hidReply(finalStatus));
    }
    return static_cast<ssize_t>(p.size());
  }
  ssize_t readData(Bytes& reply, int) override {
    // With nothing queued the read yields 0 bytes, which the tests expect to end in NO_ANSWER.
    if (replies.empty()) return 0;
    reply.insert(reply.end(), replies.front().begin(), replies.front().end());
    replies.pop_front();
    // Returns the whole buffer's size, counting anything the caller already had in it.
    return static_cast<ssize_t>(reply.size());
  }
  bool getDataFromBuffer(const Bytes& reply, unsigned index, uint32_t& value) override {
    return rule.getDataFromBuffer(reply, index, value);
  }
  bool getHabFromBuffer(const Bytes& reply, uint32_t& value) override { return rule.getHabFromBuffer(reply, value); }
};

class SDPLoaderScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a raw pointer before the transport moves into the loader; it stays valid as long as
    // the loader member lives.
    auto t = std::make_unique<ScriptedRom>(&sent);
    rom = t.get();
    ASSERT_TRUE(loader.setLoader(std::move(t)));
    ASSERT_EQ(loader.init(), 0);
  }
  // Sizes of the logged packets whose first byte is id, which is 1 for commands and 2 for data.
  std::vector<size_t> sizesOfReport(uint8_t id) const {
    std::vector<size_t> out;
    for (const Bytes& p : sent)
      if (p[0] == id) out.push_back(p.size());
    return out;
  }
  std::vector<Bytes> sent;
  ScriptedRom* rom = nullptr;
  SDPLoader loader;
};

TEST_F(SDPLoaderScripted, WritesAnImageInPiecesOfAKilobyte) {
  Bytes image = randomBytes(2500, 1);
  ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
  // 2500 bytes split as 1024 + 1024 + 452, and each packet is one byte longer for the report id.
  EXPECT_EQ(sizesOfReport(2), (std::vector<size_t>{1025, 1025, 453}));
  ASSERT_GE(sent.size(), 2u);
  // The status command goes first, then WRITE_FILE with format 0x20.
  EXPECT_EQ(sent[0], SDP::commandPacket(SDP::ERROR_STATUS, 0, 0, 0));
  EXPECT_EQ(sent[1], SDP::commandPacket(SDP::WRITE_FILE, 0x20000000, 0x20, 2500));
  Bytes joined;
  for (const Bytes& p : sent)
    if (p[0] == 2) joined.insert(joined.end(), p.begin() + 1, p.end());
  // The payloads joined in order give back the image byte for byte.
  EXPECT_EQ(joined, image);
}

TEST_F(SDPLoaderScripted, FailuresHaveTheirOwnCodes) {
  Bytes image = randomBytes(3000, 2);
  rom->finalStatus = 0x12345678;
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::NOT_CONFIRMED);

  rom->finalStatus = 0x88888888;
  // Fresh counts, so that the next 3000 bytes again match the announced total.
  rom->received = 0;
  rom->pieces = 0;
  rom->speakAfterPieces = 1;
  sent.clear();
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::SPOKE_UP);
  EXPECT_EQ(sizesOfReport(2).size(), 1u) << "stops before the next piece";

  // With no reply at all, neither writing nor reading the fingerprint gets past the status
  // command.
  rom->silent = true;
  sent.clear();
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::NO_ANSWER);
  EXPECT_EQ(sent.size(), 5u) << "five status attempts, nothing else";
  uint64_t fp = 0;
  EXPECT_EQ(loader.getFingerprint(fp), SDPLoader::NO_ANSWER);
}

TEST_F(SDPLoaderScripted, HabStateAndJumpAnswersAreJudged) {
  Bytes image = randomBytes(100, 3);
  rom->hab = 0x12343412;  // closed: an i.MX ROM all the same
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
  rom->received = 0;
  rom->hab = 0x11223344;
  sent.clear();
  // An unknown HAB state is refused and kept, readable through habState.
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::BAD_HAB);
  EXPECT_EQ(loader.habState(), 0x11223344u);
  EXPECT_EQ(sent.size(), 1u) << "nothing after the status command";
  uint64_t fp = 0;
  EXPECT_EQ(loader.getFingerprint(fp), SDPLoader::BAD_HAB);

  EXPECT_EQ(loader.startLoader(0x20000400), 0) << "the HAB state alone: jumped";
  rom->refuseJump = true;
  EXPECT_EQ(loader.startLoader(0x20000400), SDPLoader::JUMP_REFUSED);
}

TEST_F(SDPLoaderScripted, RefusesImagesWithoutAddressOrBytes) {
  const uint8_t shortBlock[3] = {0x20, 0, 0};
  // Fewer than 4 bytes leave no address and an empty image leaves no data; both are refused before
  // anything is sent.
  EXPECT_EQ(loader.writeLoaderBlock(shortBlock, 3), SDPLoader::REFUSED);
  EXPECT_EQ(loader.writeLoader(Bytes{}, 0x20000000), SDPLoader::REFUSED);
  EXPECT_TRUE(sent.empty());
  // The first 4 bytes are the load address, most significant first (0x20001000); the other 4 are
  // the image.
  const uint8_t block[8] = {0x20, 0x00, 0x10, 0x00, 1, 2, 3, 4};
  ASSERT_EQ(loader.writeLoaderBlock(block, sizeof block), 0);
  // sent[0] is the status command.
  EXPECT_EQ(sent[1], SDP::commandPacket(SDP::WRITE_FILE, 0x20001000, 0x20, 4));
}

TEST_F(SDPLoaderScripted, FingerprintJoinsTheTwoFuseWords) {
  uint64_t value = 0;
  ASSERT_EQ(loader.getFingerprint(value), 0);
  // fuse[1] forms the high half and fuse[0] the low one: 0x0BADBEEF << 32 | 0xCAFEF00D.
  EXPECT_EQ(value, 0x0BADBEEFCAFEF00Dull);
  EXPECT_EQ(sent[1], SDP::commandPacket(SDP::READ_REGISTER, 0x401F4410, 0x20, 4));
  EXPECT_EQ(sent[2], SDP::commandPacket(SDP::READ_REGISTER, 0x401F4420, 0x20, 4));
  rom->replySize = 64;  // every reply cut short
  value = 0;
  EXPECT_EQ(loader.getFingerprint(value), SDPLoader::NO_ANSWER) << "status reply incomplete too";
}

TEST(SDPLoaderSetup, TransportRules) {
  SDPLoader loader;
  // Without a transport, init returns 1 and writes are refused.
  EXPECT_EQ(loader.init(), 1);
  EXPECT_EQ(loader.writeLoader(Bytes(8, 0), 0x20000000), SDPLoader::REFUSED);
  std::vector<Bytes> log;
  std::unique_ptr<SDPLoader_Interface> first = std::make_unique<ScriptedRom>(&log);
  std::unique_ptr<SDPLoader_Interface> second = std::make_unique<ScriptedRom>(&log);
  EXPECT_FALSE(loader.setLoader(nullptr));
  EXPECT_TRUE(loader.setLoader(std::move(first)));
  // A loader takes only one transport, so the second is refused.
  EXPECT_FALSE(loader.setLoader(std::move(second)));
  EXPECT_NE(second, nullptr) << "a refused transport stays with the caller";

  char path[] = "/tmp/sdp-regular-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  SDPLoader onFile;
  // A plain temporary file is accepted as the serial device, but init then fails with 6 rather
  // than the 1 of a missing transport.
  ASSERT_TRUE(onFile.setLoader(std::make_unique<Serial_SDPLoader>(path)));
  EXPECT_EQ(onFile.init(), 6);
  unlink(path);
}

TEST(SDPUart, LeavesTheReportIdOut) {
  int master = -1, slave = -1;
  char name[256];
  // The transport writes to the slave end by name, and the test reads what arrives at the master.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Serial_SDPLoader uart(name);
  ASSERT_TRUE(uart.init());
  Bytes piece = randomBytes(1024, 5);
  // The data packet is 1025 bytes, yet 1024 are written: the report id byte stays off the line.
  ASSERT_EQ(uart.writeData(SDP::dataPacket(piece.data(), piece.size())), 1024);
  Bytes got;
  while (got.size() < 1024) {
    pollfd p{master, POLLIN, 0};
    // Gives up after 5 s without bytes, so a short write fails the comparison instead of hanging.
    if (poll(&p, 1, 5000) <= 0) break;
    uint8_t chunk[2048];
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  EXPECT_EQ(got, piece);
  close(master);
  close(slave);
}

// The loader over the UART against the simulated ROM.
class SDPUartSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.running());
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(sim.pty().c_str())));
    ASSERT_EQ(loader.init(), 0);
  }
  // The simulator's two fuse words; the fingerprint puts the second in the high half.
  BootRomSim sim{SOURCE_DIR, "imx", {"--fuses", "0x89ABCDEF,0x01234567"}};
  SDPLoader loader;
};

TEST_F(SDPUartSim, LoadsReadsFusesAndJumps) {
  uint64_t fp = 0;
  ASSERT_EQ(loader.getFingerprint(fp), 0);
  EXPECT_EQ(fp, 0x0123456789ABCDEFull);

  Bytes image = randomBytes(2500, 9);
  ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
  // The simulator records the count and zlib CRC-32 of its first write, index 0.
  EXPECT_EQ(sim.get("writes.0.count"), "2500");
  EXPECT_EQ(sim.get("writes.0.crc32"), std::to_string(crc32(0, image.data(), static_cast<uInt>(image.size()))));

  // Random bytes at the entry are no image vector table: refused, the ROM stays.
  EXPECT_EQ(loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), SDPLoader::JUMP_REFUSED);
  // The simulator reports null while no jump has taken place.
  EXPECT_EQ(sim.get("jumped"), "null");
  const Bytes ivt = {0xD1, 0x00, 0x20, 0x41, 0x00, 0x05, 0x00, 0x20};
  // Writing these bytes at the entry address lets the next jump be accepted.
  ASSERT_EQ(loader.writeLoader(ivt, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
  EXPECT_EQ(loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), 0);
  EXPECT_EQ(sim.get("jumped"), std::to_string(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS));
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::NO_ANSWER) << "the ROM is gone after the jump";
}

// At 115200 baud the ROM answers a write only once the line has carried it.
TEST(SDPUartPaced, WaitsForTheLineBeforeTheStatus) {
  BootRomSim sim{SOURCE_DIR, "imx", {"--pace"}};
  ASSERT_TRUE(sim.running());
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(sim.pty().c_str())));
  ASSERT_EQ(loader.init(), 0);
  Bytes image = randomBytes(4000, 8);  // about 350 ms on the wire
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
  // The CRC check shows that all 4000 bytes arrived even though the reply lags the write.
  EXPECT_EQ(sim.get("writes.0.crc32"), std::to_string(crc32(0, image.data(), static_cast<uInt>(image.size()))));
}

TEST_F(SDPUartSim, RefusedAddressIsNoSuccess) {
  // The ROM refuses at once; depending on when its reply is seen the loader
  // stops in the middle of the data or finds no completion status.
  int result = loader.writeLoader(randomBytes(2500, 6), 0x60000000);
  EXPECT_TRUE(result == SDPLoader::SPOKE_UP || result == SDPLoader::NOT_CONFIRMED) << result;
  // The simulator's recorded status confirms the refusal, whichever code the loader returned.
  EXPECT_EQ(sim.get("status"), std::to_string(0x33333333));
}

TEST_F(SDPUartSim, StuckRomsEndInErrors) {
  Bytes image = randomBytes(2500, 3);
  // A wrong final status means the data is sent but completion is not confirmed.
  sim.fault("bad_status", "1");
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::NOT_CONFIRMED);
  sim.fault("bad_status", "0");

  sim.fault("silent", "1");
  // The clock starts here, so the 60 s bound below covers the silent, babble and stall runs
  // together.
  auto start = Clock::now();
  EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::NO_ANSWER);
  sim.fault("silent", "0");

  sim.fault("babble", "1");
  // Under babble any failure is accepted; only the nonzero return is checked.
  EXPECT_NE(loader.writeLoader(image, 0x20000000), 0);
  uint64_t fp = 0;
  loader.getFingerprint(fp);  // garbage words over a UART, but it ends
  sim.fault("babble", "0");
  // With the faults off and the simulator reset, the next write must succeed before the stall run
  // begins.
  sim.command("reset");

  // A UART that takes no more bytes: the terminal buffer fills and the write gives up.
  ASSERT_EQ(loader.writeLoader(image, 0x20000000), 0);
  sim.fault("stall", "1");
  Bytes big = randomBytes(512 * 1024, 4);
  EXPECT_NE(loader.writeLoader(big, 0x20200000), 0);
  // Every failure above must come from a bounded wait, never from a hang.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 60.0);
}

}  // namespace
