// LPC serial ISP client: encoding and class operations, and whole conversations
// with the simulated LPC17xx boot loader over a pseudo-terminal.
// labels: recovery
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BootRomProbe.h"
#include "BootRomSim.h"
#include "NXPSerialClass.h"
#include "UUEncode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Seeding the generator makes each seed give the same bytes on every run, so a failure can be
// repeated; each byte keeps only the low 8 bits of one output.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// The steady clock cannot be moved by wall-clock changes, so the 30-second bounds below measure
// only time spent in the client.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The cases trace 4 KB sectors below 0x10000 and 32 KB sectors above it: 0x18000 is 16 + 0x8000 /
// 0x8000 = 17, and 0x7FFFF is 16 + 0x6FFFF / 0x8000 = 29. Every address from 0x80000 up, even
// 0xFFFFFFFF, gives 30.
TEST(NXPSerialClassOps, SectorsCopyLengthsAndErrorTexts) {
  struct { uint32_t address, sector; } sectors[] = {
      {0x0, 0}, {0xFFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16},
      {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
  for (auto& c : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;

  // Counts round up to the next of 256, 512, 1024 or 4096, so 257 gives 512 and 1025 gives 4096. A
  // count above 4096 comes back unchanged.
  struct { uint32_t count, length; } copies[] = {
      {1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1025, 4096}, {4000, 4096}, {4096, 4096}, {5000, 5000}};
  for (auto& c : copies) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;

  // Codes are parsed as numbers, so "0x9" reads as hex 9. A negative, unknown, empty or
  // non-numeric text gives "Unknown error".
  EXPECT_STREQ(NXPSerialClass::GetErrorText("19"), "CODE_READ_PROTECTION_ENABLED");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("0"), "CMD_SUCCESS");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("0x9"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
  for (const char* bad : {"-1", "42", "", "abc"}) EXPECT_STREQ(NXPSerialClass::GetErrorText(bad), "Unknown error");

  EXPECT_EQ(WAIT_TIME_MS(14, 9600), 16u);  // (14*9000 + 18000) / 9600 + 1
  // With no bytes the division gives 18000 / 115200 = 0, and the +1 keeps the wait from being
  // zero.
  EXPECT_EQ(WAIT_TIME_MS(0, 115200), 1u);
}

// With echo on, echoed characters ahead of the code are skipped. A line with no number, with text,
// or with a number past the known codes yields MAX_ERROR instead of a code.
TEST(NXPSerialClassOps, ReturnCodeLinesWithEchoOnAndOff) {
  struct { const char* line; bool echo; int code; } cases[] = {
      {"0\r\n", false, 0},
      {"19\r\n", false, 19},
      {"0\r\n", true, 0},
      {"9\r\n", true, 9},
      {"\r0\r\n", true, 0},      // echo remains before the code
      {"10\r\n", true, 10},      // the whole code counts, not its last digit
      {"20\r\n", true, 20},
      {"\r\n", true, NXPSerialClass::MAX_ERROR},
      {"OK\r\n", false, NXPSerialClass::MAX_ERROR},
      {"99\r\n", false, NXPSerialClass::MAX_ERROR},
  };
  for (auto& c : cases)
    EXPECT_EQ(NXPSerialClass::GetErrorIndex(c.line, std::strlen(c.line), c.echo), c.code)
        << c.line << " echo " << c.echo;
}

// The line starts with the length character 0x20 + 3 = '#'. Zero 6-bit groups are written as
// backticks, not spaces.
TEST(UUEncodeTest, KnownLineRoundTripsAndBrokenLines) {
  char line[128];
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(UUEncode::uuencode(line, zeros, 3), 3u);
  EXPECT_STREQ(line, "#````");
  const uint8_t cat[3] = {'C', 'a', 't'};
  UUEncode::uuencode(line, cat, 3);
  EXPECT_STREQ(line, "#0V%T");

  // Counts 1 to 45 cover every last group of one, two or three bytes, up to a full 'M' line. The
  // 0xEE byte after the first n shows that decoding writes nothing past the count.
  for (size_t n = 1; n <= 45; ++n) {
    Bytes data = randomBytes(n, static_cast<unsigned>(n));
    UUEncode::uuencode(line, data.data(), n);
    EXPECT_EQ(std::strlen(line), UUEncode::encodedLength(n));
    Bytes back(n + 8, 0xEE);
    ASSERT_EQ(UUEncode::uudecode(back.data(), n, line), n);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data) << n;
    EXPECT_EQ(back[n], 0xEE) << "wrote past the count";
  }
  uint8_t out[64];
  // Decoding returns 0 in two cases: when the length character asks for more bytes than the buffer
  // holds ('#' is 3, but there is room for 2), and when it asks for more than the following
  // characters carry ('M' is 45, but only four characters follow).
  EXPECT_EQ(UUEncode::uudecode(out, 2, "#````"), 0u) << "count above room";
  EXPECT_EQ(UUEncode::uudecode(out, 64, "M````"), 0u) << "line shorter than its count";
  // The sum is 0x43 + 0x61 + 0x74 = 0x118, which does not fit in 8 bits, so the result is not cut
  // to one byte.
  EXPECT_EQ(UUEncode::sum(cat, 3), 0x43u + 0x61u + 0x74u);
}

// A pseudo-terminal whose device side the client opens; the test holds the other side.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // Returns true when nothing became readable on the test's side within 200 ms, which means the
  // client wrote nothing. poll returns 0 only on timeout.
  bool quiet() const {
    pollfd p{master, POLLIN, 0};
    return poll(&p, 1, 200) == 0;
  }
};

// The cases show 100000 moving to 115200, 1000000 falling back to 9600, and 0 giving 2400.
// tcgetattr on the device side checks the speed actually set on the port, not only what baud()
// reports.
TEST(NXPSerialConnect, ChoosesTheOfferedRate) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  struct { uint32_t asked, got; speed_t speed; } cases[] = {
      {100000, 115200, B115200}, {9600, 9600, B9600}, {1000000, 9600, B9600}, {0, 2400, B2400}, {230400, 230400, B230400}};
  for (auto& c : cases) {
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path.c_str(), c.asked), aErrNone);
    EXPECT_EQ(isp.baud(), c.got) << c.asked;
    termios t{};
    tcgetattr(pty.slave, &t);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.asked;
  }
  NXPSerialClass isp;
  EXPECT_EQ(isp.Connect("/dev/no-such-port", 9600), aErrNotFound);
  EXPECT_FALSE(isp.connected());
}

// Each call has a refused argument: address 0x1080 is not a multiple of 256, 2048 is not a
// CopyLength result, counts are 6 or 0, or a sector range ends before it starts. quiet() then
// shows no byte was sent.
TEST(NXPSerialConnect, RefusedArgumentsSendNothing) {
  Pty pty;
  NXPSerialClass isp;
  ASSERT_EQ(isp.Connect(pty.path.c_str(), 115200), aErrNone);
  Bytes data(4096, 0x5A);
  EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data.data()), aErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data.data()), aErrParam);
  EXPECT_EQ(isp.Read(0, 6, data.data()), aErrParam);
  EXPECT_EQ(isp.Prepare(5, 3), aErrParam);
  EXPECT_EQ(isp.Erase(29, 0), aErrParam);
  EXPECT_TRUE(pty.quiet());
}

// A client connected to a fresh simulated LPC17xx.
class NXPSerialSim : public ::testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so every test meets a fresh simulator and a
  // client connected at 115200.
  void SetUp() override {
    ASSERT_TRUE(sim.running());
    ASSERT_EQ(isp.Connect(sim.pty().c_str(), 115200), aErrNone);
  }
  // Sync must come first. Unlock is needed before Erase is accepted, as
  // ChipRefusalsBecomeParamErrors shows.
  void syncAndUnlock() {
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.Unlock(), aErrNone);
  }
  BootRomSim sim{SOURCE_DIR, "lpc", {"--serial-number", "0x11223344,0x55667788,0x99AABBCC,0xDDEEFF00"}};
  NXPSerialClass isp;
};

TEST_F(NXPSerialSim, IdentifiesTheChip) {
  ASSERT_EQ(isp.Sync(), aErrNone);
  EXPECT_EQ(sim.get("crystal"), "14746");
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  const uint32_t* id = isp.deviceSerialNumber();
  EXPECT_EQ(id[0], 0x11223344u);
  EXPECT_EQ(id[1], 0x55667788u);
  EXPECT_EQ(id[2], 0x99AABBCCu);
  EXPECT_EQ(id[3], 0xDDEEFF00u);
  long long part = 0;
  ASSERT_EQ(isp.GetPartNumber(part), aErrNone);
  EXPECT_EQ(part, 0x26013F37);
  uint8_t major = 0, minor = 0;
  ASSERT_EQ(isp.GetBootLoaderVersion(major, minor), aErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);
  // A part number missing from the table gives null, so check the result before reading name or
  // sectors.
  EXPECT_STREQ(NXPSerialClass::FindPart(part)->name, "LPC1768");
  EXPECT_EQ(NXPSerialClass::FindPart(0x26013F33)->sectors, 22u);
  EXPECT_EQ(NXPSerialClass::FindPart(0x12345678), nullptr);

  // B answers at the old rate and switches after it: the port follows.
  ASSERT_EQ(isp.SetBaudRate(57600), aErrNone);
  EXPECT_EQ(sim.get("line_rate"), "57600");
  // Connecting again only sets the new rate on the port. The loader stays synchronised, so
  // GetDeviceID works without another Sync.
  ASSERT_EQ(isp.Connect(sim.pty().c_str(), 57600), aErrNone);
  ASSERT_EQ(isp.GetDeviceID(), aErrNone);
  EXPECT_EQ(isp.deviceSerialNumber()[3], 0xDDEEFF00u);
}

TEST_F(NXPSerialSim, ALoaderLeftSynchronisedIsFoundAgainAtItsRate) {
  ASSERT_EQ(isp.Sync(), aErrNone);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  ASSERT_EQ(isp.SetBaudRate(38400), aErrNone);
  // A later run: "?" is no longer answered (echo is off: nothing comes back).
  NXPSerialClass again;
  ASSERT_EQ(again.Connect(sim.pty().c_str(), 38400), aErrNone);
  EXPECT_NE(again.Sync(), aErrNone);
  EXPECT_STREQ(again.syncReply(), "");
  uint32_t rate = 0;
  // Starts from 115200 and finds the loader at 38400. It reports that rate through its last
  // argument and leaves echo on.
  ASSERT_EQ(ConnectSynchronisedLpc(again, sim.pty().c_str(), 115200, rate), aErrNone);
  EXPECT_EQ(rate, 38400u);
  EXPECT_TRUE(again.echo());
  ASSERT_EQ(again.GetDeviceID(), aErrNone) << "ESC dropped the stray \"?\" and the wrong-rate bytes";
  EXPECT_EQ(again.deviceSerialNumber()[0], 0x11223344u);
}

// 100 bytes go as uuencoded lines of at most 45 bytes (45 + 45 + 10). Three lines are fewer than a
// 20-line round, so one checksum follows the last line.
TEST_F(NXPSerialSim, WritesAHundredBytesInThreeLinesAndOneChecksum) {
  ASSERT_EQ(isp.Sync(), aErrNone);
  Bytes data = randomBytes(100, 7);
  ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 100, data.data()), aErrNone);  // echo on
  EXPECT_EQ(sim.get("writes.0.lines"), "[45, 45, 10]");
  EXPECT_EQ(sim.get("writes.0.checksums"), "1");
  EXPECT_EQ(sim.memory(NXPSerialClass::WRITE_ADDRESS, 100), data);
}

// Flash is unlocked, then sectors 0 to 29 are prepared and erased. For each chunk the data goes to
// the RAM buffer, its own sectors are prepared again, and only then is it copied to flash.
TEST_F(NXPSerialSim, RecoversFlashLikeTheRecoveryFlow) {
  syncAndUnlock();
  ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
  ASSERT_EQ(isp.Erase(0, 29), aErrNone);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  EXPECT_EQ(sim.get("echo"), "false");

  // 4096 bytes at 0x0 and a 1000-byte tail at 0x10000 (a 32 KB sector).
  Bytes image = randomBytes(4096, 1), tail = randomBytes(1000, 2);
  struct { uint32_t address; const Bytes* data; } chunks[] = {{0x0, &image}, {0x10000, &tail}};
  for (auto& c : chunks) {
    uint32_t count = static_cast<uint32_t>(c.data->size());
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, count, c.data->data()), aErrNone);
    uint32_t first = NXPSerialClass::SectorFromAddress(c.address);
    // The last byte, not the end address, picks the last sector. 4096 bytes at 0x0 end at 0xFFF,
    // in sector 0; using 0x1000 would add sector 1.
    uint32_t last = NXPSerialClass::SectorFromAddress(c.address + count - 1);
    ASSERT_EQ(isp.Prepare(first, last), aErrNone);
    // The 1000-byte tail copies CopyLength(1000) = 1024 bytes from RAM, so only its first 1000
    // flash bytes are compared.
    ASSERT_EQ(isp.CopyToFlash(c.address, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(count)), aErrNone);
  }
  EXPECT_EQ(sim.get("writes.0.checksums"), "5");  // 91 lines in rounds of 20
  EXPECT_EQ(sim.memory(0, 4096), image);
  EXPECT_EQ(sim.memory(0x10000, 1000), tail);

  // Read back through the chip, with echo off and on.
  Bytes back(4096);
  // One read runs with echo off and one with echo on, so both reply forms are checked against the
  // written data.
  ASSERT_EQ(isp.Read(0, 4096, back.data()), aErrNone);
  EXPECT_EQ(back, image);
  ASSERT_EQ(isp.SetEcho(true), aErrNone);
  Bytes back2(1000);
  ASSERT_EQ(isp.Read(0x10000, 1000, back2.data()), aErrNone);
  EXPECT_EQ(back2, tail);

  ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
  // Polls up to 50 times at 20 ms, about one second, until the simulator reports a start at
  // address 0.
  for (int i = 0; i < 50 && sim.get("go") != "0"; ++i) usleep(20000);
  EXPECT_EQ(sim.get("go"), "0");
}

// Errors the simulated chip reports come back as aErrParam. Prepare is accepted while flash is
// locked, but Erase is not. After Unlock, sector 1 is refused because only sector 0 was prepared,
// and sector 30 is refused outright.
TEST_F(NXPSerialSim, ChipRefusalsBecomeParamErrors) {
  ASSERT_EQ(isp.Sync(), aErrNone);
  EXPECT_EQ(isp.Prepare(0, 0), aErrNone);
  EXPECT_EQ(isp.Erase(0, 0), aErrParam) << "locked";
  ASSERT_EQ(isp.Unlock(), aErrNone);
  EXPECT_EQ(isp.Erase(1, 1), aErrParam) << "not prepared";
  EXPECT_EQ(isp.Prepare(0, 30), aErrParam) << "no sector 30";
  Bytes data(256, 1);
  ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, data.data()), aErrNone);
  EXPECT_EQ(isp.CopyToFlash(0x2000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam) << "not prepared";
  EXPECT_EQ(isp.Write(0x40000000, 256, data.data()), aErrParam) << "not mapped";
  EXPECT_EQ(sim.get("blank_sectors.2"), "2");
}

// The fault makes the simulator ask for that many resend rounds. With two the write still
// succeeds; with three the client gives up with aErrTimeout, so the limit applies to each transfer
// on its own.
TEST_F(NXPSerialSim, ResendRoundsAreCountedPerTransfer) {
  ASSERT_EQ(isp.Sync(), aErrNone);
  Bytes data = randomBytes(2000, 3);
  struct { int resends; aErr write; } cases[] = {{2, aErrNone}, {3, aErrTimeout}};
  for (auto& c : cases) {
    sim.fault("resend", std::to_string(c.resends));
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 2000, data.data()), c.write) << c.resends;
  }
  EXPECT_EQ(sim.get("writes.0.resends"), "2");
  EXPECT_EQ(sim.get("writes.0.done"), "true");
  EXPECT_EQ(sim.memory(NXPSerialClass::WRITE_ADDRESS, 2000), data);
}

// With two bad read checksums the reply is asked for again and the data still arrives intact. With
// three, the read ends in aErrTimeout.
TEST_F(NXPSerialSim, BadReadChecksumsAreAskedAgainThenGivenUp) {
  ASSERT_EQ(isp.Sync(), aErrNone);
  ASSERT_EQ(isp.SetEcho(false), aErrNone);
  Bytes data = randomBytes(1200, 4), back(1200);
  ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1200, data.data()), aErrNone);
  sim.fault("bad_read_checksum", "2");
  ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 1200, back.data()), aErrNone);
  EXPECT_EQ(back, data);
  EXPECT_EQ(sim.get("reads.0.resends"), "2");
  sim.fault("bad_read_checksum", "3");
  EXPECT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 1200, back.data()), aErrTimeout);
}

// A refused crystal ends Sync with aErrIO. A silent loader gives aErrNotReady, and a babbling one
// makes commands fail. The 30-second bounds show that neither case keeps the client waiting
// without end.
TEST_F(NXPSerialSim, SilentOrBabblingChipsEndInErrors) {
  sim.fault("refuse_crystal", "1");
  EXPECT_EQ(isp.Sync(), aErrIO);

  sim.command("reset");
  sim.fault("refuse_crystal", "0");
  sim.fault("silent", "1");
  auto start = Clock::now();
  EXPECT_EQ(isp.Sync(), aErrNotReady);
  EXPECT_EQ(isp.Unlock(), aErrNotReady);
  EXPECT_LT(secondsSince(start), 30.0);

  sim.fault("silent", "0");
  ASSERT_EQ(isp.Sync(), aErrNone);
  sim.fault("babble", "1");
  start = Clock::now();
  EXPECT_NE(isp.Prepare(0, 1), aErrNone);  // echo and reply drown in noise
  EXPECT_NE(isp.GetDeviceID(), aErrNone);
  EXPECT_LT(secondsSince(start), 30.0);
}

}  // namespace
