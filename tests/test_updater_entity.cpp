// labels: threads
// The upgrade conversation against the virtual device over TCP on 127.0.0.1:
// what reaches the device's flash, how chunks are cut into packets, the fast
// path, the device's faults and the bounded waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "Module.h"
#include "RecordingDisplay.h"
#include "UpdateServerRequest.h"
#include "UpdaterEntity.h"
#include "VirtualDeviceRunner.h"

using Telmorix::Quorvelle::aNexoConfig;
using Telmorix::Quorvelle::Module;

namespace {

using Bytes = std::vector<uint8_t>;

// 0A0A0001: block size 60 with the fast path; 0A0A0002: no fast path;
// 0A0A0003 and 0A0A0004 reboot by resetting and by closing their connection.
const char* const kConfig = R"({"devices": [
  {"serial": "0A0A0001", "module": 2, "model": 19, "links": ["tcp"], "heartbeat_ms": 0, "block_size": 60},
  {"serial": "0A0A0002", "module": 4, "model": 19, "links": ["tcp"], "heartbeat_ms": 0, "block_size": 60,
   "fast_path": false},
  {"serial": "0A0A0003", "module": 6, "model": 19, "links": ["tcp"], "heartbeat_ms": 0, "reboot_ms": 300},
  {"serial": "0A0A0004", "module": 8, "model": 19, "links": ["tcp"], "heartbeat_ms": 0, "reboot_ms": 300,
   "drop_mode": "close"},
  {"serial": "0A0A0005", "module": 10, "model": 19, "links": ["tcp"], "heartbeat_ms": 0, "loader_start_ms": 300}
]})";

// Address that every firmware block in these tests carries, and the default key that image() looks
// up in the device's answer.
const uint32_t kAddress = 0x4000;

// A loader or firmware block as the BIRD file holds it: address, then image.
Bytes block(uint32_t address, const Bytes& image) {
  // Address first, then the image bytes appended unchanged; callers pass the whole result as the
  // block the entity parses.
  Bytes out;
  birdtest::PutInt(out, address);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

// One loader log entry; count is -1 when the entry had no count field, so opText prints the name
// alone.
struct Op {
  std::string name;
  int count;
};

// A single virtual device runner serves the whole suite, so device state such as mode, faults and
// stored images carries from one test to the next unless reset.
class UpdaterEntityTest : public ::testing::Test {
 protected:
  // A failed start is kept as text, not asserted here, so each test's SetUp reports it and every
  // test fails with the runner's message.
  static void SetUpTestSuite() {
    vdev = new VirtualDeviceRunner;
    std::string error;
    if (!vdev->start(kConfig, &error)) startError = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete vdev;
    vdev = nullptr;
    delete startError;
    startError = nullptr;
  }
  // The streamed message is only evaluated when the assertion fails, so *startError is never
  // dereferenced while it is null.
  void SetUp() override { ASSERT_EQ(startError, nullptr) << *startError; }
  // Clears faults and images on the two devices the transfer tests reuse, so a fault left armed or
  // an earlier image cannot change the next test's result; the other devices are not reset here.
  void TearDown() override {
    for (const char* serial : {"0A0A0001", "0A0A0002"}) {
      control(std::string(R"({"cmd": "clear_faults", "serial": ")") + serial + "\"}");
      control(std::string(R"({"cmd": "clear_images", "serial": ")") + serial + "\"}");
    }
  }

  // Sends one JSON command to the runner and returns its answer text unparsed.
  static std::string control(const std::string& request) { return vdev->control(request); }

  // A module over TCP with sharing off; the device's loader runs when asked.
  std::unique_ptr<Module> connect(const std::string& serial, bool loaderRunning) {
    // Switching the device to loader mode before connecting lets transfer tests skip LoaderInit
    // and LoaderStart.
    if (loaderRunning) control(R"({"cmd": "set", "serial": ")" + serial + R"(", "mode": "loader"})");
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    // Serials are hex strings, so "0A0A0002" becomes 0x0A0A0002.
    spec.serialNumber = std::stoul(serial, nullptr, 16);
    // The spec takes the address in network byte order, hence htonl on the loopback constant.
    spec.address = htonl(INADDR_LOOPBACK);
    spec.t.port = vdev->tcpPort(serial);
    std::unique_ptr<Module> module(new Module(2, true, 0));
    aNexoConfig config;
    config.enabled = false;
    config.fallback = false;
    // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
    // void, and this one returns the module.
    EXPECT_EQ(module->setConfig(config), aErrNone);
    EXPECT_EQ(module->connectFromSpec(spec), aErrNone);
    return module;
  }

  // The image the device holds at the address ("firmware" or "loader").
  static Bytes image(const std::string& serial, const char* kind, uint32_t address = kAddress) {
    // Asks for every image of the given kind; the answer is keyed by address as eight uppercase
    // hex digits, so 0x4000 is looked up as "00004000".
    std::string answer = control(R"({"cmd": "image", "serial": ")" + serial + R"(", "kind": ")" + kind + "\"}");
    char key[9];
    snprintf(key, sizeof key, "%08X", address);
    std::string text = VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(answer, key));
    size_t length = 0;
    unsigned char* bytes = UpdateServerRequest::base64_decode(text.c_str(), text.size(), &length);
    // A failed decode returns null, which yields an empty vector, so an absent image compares
    // unequal to any non-empty expectation.
    Bytes out(bytes, bytes + (bytes ? length : 0));
    // The decoder allocates with new[], and this function owns and frees that buffer once the
    // bytes are copied.
    delete[] bytes;
    return out;
  }

  // The device loader's last operations, with the byte count where it has one.
  static std::vector<Op> loaderOps(const std::string& serial) {
    // Only the log_tail array of the state answer is used; without it an empty list is returned.
    std::string answer = control(R"({"cmd": "state", "serial": ")" + serial + "\"}");
    size_t at = answer.find("\"log_tail\": [");
    std::vector<Op> ops;
    if (at == std::string::npos) return ops;
    // Cuts the text from the array's start up to its first closing bracket, which holds because
    // entries are flat objects.
    std::string tail = answer.substr(at, answer.find(']', at) - at);
    // Matches one brace-delimited object containing no nested braces, so each log entry is picked
    // out in order.
    std::regex entry(R"re(\{[^{}]*\})re");
    for (std::sregex_iterator it(tail.begin(), tail.end(), entry), end; it != end; ++it) {
      const std::string object = it->str();
      const std::string count = VirtualDeviceRunner::field(object, "count");
      ops.push_back({VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(object, "op")),
                     count.empty() ? -1 : std::stoi(count)});
    }
    return ops;
  }

  // Renders each entry as "name count; ", or "name; " when count is -1: {"data",26} and {"sum",-1}
  // give "data 26; sum; ", the form the exact-match expectations use.
  static std::string opText(const std::vector<Op>& ops) {
    std::string text;
    for (const Op& op : ops) text += op.name + (op.count >= 0 ? " " + std::to_string(op.count) : "") + "; ";
    return text;
  }

  // The fault JSON is spliced in raw as the value of "fault", so callers must pass a complete JSON
  // object.
  static void fault(const std::string& serial, const std::string& json) {
    control(R"({"cmd": "fault", "serial": ")" + serial + R"(", "fault": )" + json + "}");
  }

  // PREPARE then FirmwareTransfer of one block; the PREPARE result when it fails.
  static aErr sendFirmware(UpdaterEntity& entity, const Bytes& data, RecordingDisplay& display) {
    unsigned short blockSize = 0;
    aErr err = entity.TransferPrepare(data.data(), (unsigned)data.size(), 0, blockSize);
    if (err != aErrNone) return err;
    return entity.FirmwareTransfer(data.data(), (unsigned)data.size(), blockSize, display);
  }

  static VirtualDeviceRunner* vdev;
  static std::string* startError;
};

VirtualDeviceRunner* UpdaterEntityTest::vdev = nullptr;
std::string* UpdaterEntityTest::startError = nullptr;

TEST_F(UpdaterEntityTest, LoaderIsPlacedInRamAndStarted) {
  const std::string serial = "0A0A0005";
  auto module = connect(serial, false);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  const Bytes loader = birdtest::BirdBuilder::Random(1000, 7);
  const Bytes data = block(0x20000000, loader);

  // The order matters: init, prepare with the loader block, transfer, then start; the device is
  // connected outside loader mode so the entity must start the loader itself.
  ASSERT_EQ(entity.LoaderInit(), aErrNone);
  unsigned short blockSize = 0;
  ASSERT_EQ(entity.TransferPrepare(data.data(), (unsigned)data.size(), 0, blockSize), aErrNone);
  ASSERT_EQ(entity.LoaderTransfer(data.data(), (unsigned)data.size()), aErrNone);
  EXPECT_EQ(entity.LoaderStart(), aErrNone);
  EXPECT_EQ(image(serial, "loader", 0x20000000), loader);
  // Full DATA packets of 26 bytes and the 12-byte rest (1000 = 38 * 26 + 12),
  // one SUM, then the start; the device's log keeps only its last entries.
  std::vector<Op> ops = loaderOps(serial);
  // Four entries are needed to index the last three and still leave one earlier entry for the
  // loop.
  ASSERT_GE(ops.size(), 4u) << opText(ops);
  const size_t n = ops.size();
  EXPECT_EQ(ops[n - 1].name, "load") << opText(ops);
  EXPECT_EQ(ops[n - 2].name, "sum") << opText(ops);
  EXPECT_EQ(ops[n - 3].name, "data") << opText(ops);
  EXPECT_EQ(ops[n - 3].count, 12) << opText(ops);
  // Every DATA entry before the final three must be a full 26-byte packet; older entries may have
  // fallen out of the log tail.
  for (size_t i = 0; i + 3 < n; i++) {
    if (ops[i].name != "data") continue;
    EXPECT_EQ(ops[i].count, 26) << opText(ops);
  }
}

TEST_F(UpdaterEntityTest, ChunksOfTheBlockSizeAreSentAsFullPacketsSummedAndWritten) {
  const std::string serial = "0A0A0002";
  auto module = connect(serial, true);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  RecordingDisplay display;
  const Bytes firmware = birdtest::BirdBuilder::Random(130, 3);

  ASSERT_EQ(sendFirmware(entity, block(kAddress, firmware), display), aErrNone);
  EXPECT_EQ(image(serial, "firmware"), firmware);
  // Block size 60: chunks of 60, 60 and 10; a 60-byte chunk is 26 + 26 + 8.
  EXPECT_EQ(opText(loaderOps(serial)),
            "prepare; data 26; data 26; data 8; sum; write 60; data 26; data 26; data 8; sum; write 60; "
            "data 10; sum; write 10; ");
  // The display must be switched on first and off last, with the final progress report at exactly
  // 1 just before off.
  ASSERT_FALSE(display.progress_calls.empty());
  EXPECT_EQ(display.progress_calls.front(), "on");
  EXPECT_EQ(display.progress_calls.back(), "off");
  EXPECT_EQ(display.progress_calls[display.progress_calls.size() - 2], "progress 1.000000");
}

TEST_F(UpdaterEntityTest, FastPathSendsEachChunkAsOneByteString) {
  const std::string serial = "0A0A0001";
  auto module = connect(serial, true);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  RecordingDisplay display;
  // The support check has to succeed before usesUEIData reports the fast path; the transfer below
  // then sends each chunk whole, so 130 bytes is three data_uei entries of 60, 60 and 10.
  ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
  ASSERT_TRUE(entity.usesUEIData());
  EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
  const Bytes firmware = birdtest::BirdBuilder::Random(130, 4);

  ASSERT_EQ(sendFirmware(entity, block(kAddress, firmware), display), aErrNone);
  EXPECT_EQ(image(serial, "firmware"), firmware);
  EXPECT_EQ(opText(loaderOps(serial)),
            "prepare; data_uei 60; sum; write 60; data_uei 60; sum; write 60; data_uei 10; sum; write 10; ");

  // A device without the fast path keeps the entity on DATA packets.
  auto plain = connect("0A0A0002", true);
  // A second entity on the device whose config disables the fast path: the check fails and the
  // entity stays on DATA packets.
  UpdaterEntity other;
  other.init(plain.get(), 0, true, false);
  EXPECT_NE(other.CheckUEIDataSupport(), aErrNone);
  EXPECT_FALSE(other.usesUEIData());
}

// Device faults during a 60-byte chunk and what the transfer makes of them.
TEST_F(UpdaterEntityTest, DeviceFaultsGiveTheirResults) {
  // One injected fault: the JSON sent to the device, the result sendFirmware must return, and
  // whether the device's flash ends up holding the firmware.
  struct Case {
    const char* fault;
    aErr expected;
    bool imageWritten;
  };
  const Case cases[] = {
      {R"({"name": "data_count"})", aErrNone, true},               // the same bytes again, summed once
      {R"({"name": "data_count", "count": 1000})", aErrPacket, false},  // the resend gives up
      {R"({"name": "sum"})", aErrInvalidOption, false},
      {R"({"name": "prepare_status", "status": 31})", aErrInvalidOption, false},
      {R"({"name": "write_status", "status": 31})", aErrInvalidOption, false},
      {R"({"name": "no_answer", "match": "5f01", "count": 1})", aErrPacket, false},
      {R"({"name": "no_answer", "match": "5f04", "count": 1})", aErrPacket, false},
  };
  const std::string serial = "0A0A0002";
  // Sixty bytes at block size 60 is exactly one chunk, so each fault hits the single chunk's
  // conversation.
  const Bytes firmware = birdtest::BirdBuilder::Random(60, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Reconnecting in loader mode and clearing images per case means an image written by an
    // earlier case cannot satisfy imageWritten.
    auto module = connect(serial, true);
    control(R"({"cmd": "clear_images", "serial": ")" + serial + "\"}");
    fault(serial, c.fault);
    UpdaterEntity entity;
    entity.init(module.get(), 0, true, false);
    RecordingDisplay display;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sendFirmware(entity, block(kAddress, firmware), display), c.expected);
    // A case that hangs instead of giving up fails here: every outcome must arrive within 30
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Compared as a boolean so a case expecting no image passes whether the flash is empty or
    // holds different bytes.
    EXPECT_EQ(image(serial, "firmware") == firmware, c.imageWritten);
    // The fault is cleared before the next case arms its own, so only one fault is active at a
    // time.
    control(R"({"cmd": "clear_faults", "serial": ")" + serial + "\"}");
  }
}

TEST_F(UpdaterEntityTest, UnusableBlocksAndBlockSizesAreRefusedBeforeSending) {
  const std::string serial = "0A0A0002";
  auto module = connect(serial, true);
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  RecordingDisplay display;
  // Counting the log before and after shows that no refused call put any operation on the device.
  const size_t opsBefore = loaderOps(serial).size();
  const Bytes shortBlock = {0x00, 0x00, 0x40};
  unsigned short blockSize = 0;
  // A three-byte block is refused with aErrSize by all three entry points.
  EXPECT_EQ(entity.TransferPrepare(shortBlock.data(), 3, 0, blockSize), aErrSize);
  EXPECT_EQ(entity.LoaderTransfer(shortBlock.data(), 3), aErrSize);
  EXPECT_EQ(entity.FirmwareTransfer(shortBlock.data(), 3, 60, display), aErrSize);
  const Bytes data = block(kAddress, Bytes(100, 0xAB));
  // A well-formed block with block size 0 is refused the same way before any packet goes out.
  EXPECT_EQ(entity.FirmwareTransfer(data.data(), (unsigned)data.size(), 0, display), aErrSize);
  EXPECT_EQ(loaderOps(serial).size(), opsBefore);
}

TEST_F(UpdaterEntityTest, LoaderStartWithoutReplyReconnectsAndToleratesTheSilence) {
  const std::string serial = "0A0A0002";
  auto module = connect(serial, false);
  // The device is left outside loader mode and withholds one answer matching the fault's pattern,
  // so LoaderStart gets no reply.
  fault(serial, R"({"name": "no_answer", "match": "5f02", "count": 1})");
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  // The missing reply is reported as aErrTimeout, yet the entity has already re-established the
  // link.
  EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
  EXPECT_TRUE(module->isConnected());  // connected again after the drop of the old link
}

// The reboot: a reset connection ends the wait at once; a gracefully closed
// one only by the bound; through a router one pass is enough.
TEST_F(UpdaterEntityTest, RebootWaitsBoundedForTheLinkToDrop) {
  // serial picks the device's reboot behaviour, indirect is passed to init, and waitMs bounds the
  // wait for the link to drop.
  struct Case {
    const char* serial;
    bool indirect;
    unsigned waitMs;
  };
  // 0A0A0003 resets its connection and may wait up to 60 s; 0A0A0004 closes gracefully and is
  // bounded by 1.5 s; 0A0A0001 goes through init's indirect flag.
  for (const Case& c : {Case{"0A0A0003", false, 60000}, Case{"0A0A0004", false, 1500}, Case{"0A0A0001", true, 60000}}) {
    SCOPED_TRACE(c.serial);
    auto module = connect(c.serial, true);
    UpdaterEntity entity;
    entity.init(module.get(), 0, true, c.indirect);
    entity.setRebootWait(c.waitMs);
    RecordingDisplay display;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    // With a 60 s bound the 20 s limit can only hold if the reset ended the wait early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_FALSE(display.spinner_calls.empty());
    EXPECT_EQ(display.spinner_calls.back(), "off Verifying Update");
    if (c.indirect) {
      // At most two spinner calls for the indirect case, meaning a single waiting pass.
      EXPECT_LE(display.spinner_calls.size(), 2u);
    }
    // Only the reset device is checked for a dropped link afterwards.
    if (std::string(c.serial) == "0A0A0003") {
      EXPECT_FALSE(module->isConnected());
    }
    // Whatever the drop behaviour, the device must have received the reboot request as its last
    // operation.
    EXPECT_EQ(loaderOps(c.serial).back().name, "reboot");
  }
}

}  // namespace
