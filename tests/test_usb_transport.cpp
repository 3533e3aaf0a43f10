// labels: usb threads
// USB streams and USB enumeration against the real libusb and emulated devices.
// The program re-executes itself under the USB test double (tools/usb-double).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "UsbDouble.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aTrace.h"
#include "aStream_USB.h"
#include "qvusb.h"

static const bool kUnderUsbDouble = UsbDouble::ensureHarness(SOURCE_DIR);

namespace {

using Ints = std::vector<int>;

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kUnderUsbDouble) << "must run under tools/usb-double"; }

  void TearDown() override {
    if (stream_) aStream_Destroy(&stream_);
    for (const std::string& name : added_) UsbDouble::command("remove " + name);
    Quorvelle_libusb_exit();
  }

  // Adds a device and refreshes the shared context so that it is seen.
  void add(const std::string& name, const std::string& spec) {
    ASSERT_EQ(UsbDouble::command("add name=" + name + "," + spec), name);
    added_.push_back(name);
    Quorvelle_libusb_exit();
  }

  void ctl(const std::string& line) { ASSERT_EQ(UsbDouble::command(line), ""); }

  aErr get(uint8_t* byte) { return stream_->get(byte, stream_->ref); }

  aStreamRef stream_ = nullptr;
  std::vector<std::string> added_;
};

struct Seen {
  std::vector<linkSpec> specs;
  bool accept = true;
  bool goOn = true;
};

bool collect(const linkSpec* spec, bool* accepted, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  seen->specs.push_back(*spec);
  *accepted = seen->accept;
  return seen->goOn;
}

TEST_F(UsbTest, EnumerationReportsOnlyQuorvelleDevicesWithEightCharacterSerials) {
  add("q13", "pid=0x13,serial=40F5849A,model=sink");
  add("q113", "pid=0x113,serial=0000abcd,model=sink");
  add("vendor", "vid=0x1234,pid=0x13,serial=11111111,model=sink");
  add("p8001", "pid=0x8001,serial=22222222,model=sink");
  add("short", "pid=0x13,serial=1234567,model=sink");
  add("long", "pid=0x13,serial=123456789,model=sink");
  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, collect, &seen, aDISCOVERY_ANY_INTERFACE), 2);
  ASSERT_EQ(seen.specs.size(), 2u);
  for (const linkSpec& s : seen.specs) {
    EXPECT_EQ(s.type, linkTypeUSB);
    EXPECT_EQ(s.model, 0x13u);
    EXPECT_EQ(s.address, s.serialNumber);
    EXPECT_EQ(s.module, 0u);
    EXPECT_EQ(s.router, 0u);
    EXPECT_EQ(s.t.port, 0u);
  }
  std::vector<uint32_t> serials = {seen.specs[0].serialNumber, seen.specs[1].serialNumber};
  EXPECT_TRUE((serials == std::vector<uint32_t>{0x40F5849A, 0xABCD}) ||
              (serials == std::vector<uint32_t>{0xABCD, 0x40F5849A}));
  // Devices that are not Quorvelle devices are never opened.
  EXPECT_EQ(UsbDouble::record("vendor", "connects"), Ints{0});
  EXPECT_EQ(UsbDouble::record("p8001", "connects"), Ints{0});
  EXPECT_EQ(UsbDouble::record("q13", "opens"), Ints{0});  // enumeration never claims
}

TEST_F(UsbTest, CallbackThatStopsEndsTheEnumeration) {
  add("a", "pid=0x13,serial=0000000A,model=sink");
  add("b", "pid=0x13,serial=0000000B,model=sink");
  for (bool accept : {true, false}) {
    Seen seen;
    seen.accept = accept;
    seen.goOn = false;
    ctl("clear a");
    ctl("clear b");
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, collect, &seen, aDISCOVERY_ANY_INTERFACE), accept ? 1 : 0);
    EXPECT_EQ(seen.specs.size(), 1u);
    EXPECT_EQ(UsbDouble::record("a", "connects")[0] + UsbDouble::record("b", "connects")[0], 1);
  }
  Seen all;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, collect, &all, aDISCOVERY_ANY_INTERFACE), 2);
}

TEST_F(UsbTest, LookupsAndKindsWithoutEnumeration) {
  add("q", "pid=0x0113,serial=40F5849A,model=sink");
  linkSpec* found = aDiscovery_FindModule(linkTypeUSB, 0x40F5849A, aDISCOVERY_ANY_INTERFACE);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, linkTypeUSB);
  EXPECT_EQ(found->model, 0x13u);
  EXPECT_EQ(found->address, 0x40F5849Au);
  aLinkSpec_Destroy(&found);
  EXPECT_EQ(aDiscovery_FindModule(linkTypeUSB, 0x12345678, aDISCOVERY_ANY_INTERFACE), nullptr);
  linkSpec* first = aDiscovery_FindFirstModule(linkTypeUSB, aDISCOVERY_ANY_INTERFACE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->serialNumber, 0x40F5849Au);
  aLinkSpec_Destroy(&first);
  for (uint32_t kind : {0u, 3u, 8u}) {
    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(kind), collect, &seen, aDISCOVERY_ANY_INTERFACE), 0)
        << kind;
    EXPECT_TRUE(seen.specs.empty());
  }
  EXPECT_EQ(aDiscovery_FindModule(linkTypeSerial, 0x40F5849A, aDISCOVERY_ANY_INTERFACE), nullptr);
}

// With a device held open by this process, a search lists it (its serial
// number known from the connection) without opening it again, and opening
// another device does not try it; once it is closed, searches open it again.
TEST_F(UsbTest, SearchesDoNotOpenWhatThisProcessHoldsOpen) {
  add("held", "pid=0x13,serial=40F5849A,model=sink");
  add("free", "pid=0x15,serial=0BADF00D,model=sink");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  const int held = UsbDouble::record("held", "connects").at(0);
  const int other = UsbDouble::record("free", "connects").at(0);
  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, collect, &seen, aDISCOVERY_ANY_INTERFACE), 2);
  ASSERT_EQ(seen.specs.size(), 2u);
  std::vector<uint32_t> serials = {seen.specs[0].serialNumber, seen.specs[1].serialNumber};
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<uint32_t>{0x0BADF00D, 0x40F5849A}));
  for (const linkSpec& spec : seen.specs) EXPECT_EQ(spec.model, spec.serialNumber == 0x40F5849A ? 0x13 : 0x15);
  aStreamRef second = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x0BADF00D, &second), aErrNone);
  EXPECT_EQ(UsbDouble::record("held", "connects").at(0), held);
  EXPECT_EQ(UsbDouble::record("free", "connects").at(0), other + 2);  // searched once, opened once
  aStream_Destroy(&second);
  aStream_Destroy(&stream_);
  seen.specs.clear();
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeUSB, collect, &seen, aDISCOVERY_ANY_INTERFACE), 2);
  EXPECT_EQ(UsbDouble::record("held", "connects").at(0), held + 1);
}

TEST_F(UsbTest, OpeningResults) {
  add("lower", "pid=0x13,serial=1234abcd,model=sink");
  add("novendor", "pid=0x13,serial=0BADC0DE,kind=novendor,model=sink");
  add("busy", "pid=0x13,serial=0000B051,model=sink");
  ctl("busy busy 1");
  stream_ = reinterpret_cast<aStreamRef>(1);
  EXPECT_EQ(aStream_CreateUSB(0, &stream_), aErrParam);
  EXPECT_EQ(stream_, nullptr);
  EXPECT_EQ(aStream_CreateUSB(0x40F5849A, nullptr), aErrParam);
  EXPECT_EQ(aStream_CreateUSB(0x1234ABCD, &stream_), aErrNotFound);  // serial text is exact, upper case
  EXPECT_EQ(aStream_CreateUSB(0x0BADC0DE, &stream_), aErrConfiguration);
  EXPECT_EQ(aStream_CreateUSB(0x0000B051, &stream_), aErrBusy);
  EXPECT_EQ(stream_, nullptr);
}

// A block goes as one bulk transfer (the bus cuts it into packets), but no
// transfer of several packets ends on a full packet and none has 512 bytes.
TEST_F(UsbTest, WritesGoOutAsOneTransferThatNeverEndsOnAFullPacket) {
  struct Case {
    int mps;
    int size;
    Ints transfers;
  };
  const Case cases[] = {{512, 1200, {1200}}, {512, 1024, {1023, 1}}, {512, 512, {511, 1}}, {512, 30, {30}},
                        {64, 100, {100}},    {64, 128, {127, 1}},    {64, 64, {64}},     {64, 4080, {4080}}};
  uint32_t serial = 0x5100;
  for (const Case& c : cases) {
    char spec[96];
    snprintf(spec, sizeof spec, "pid=0x13,serial=%08X,mps=%d,model=sink", ++serial, c.mps);
    add("w" + std::to_string(serial), spec);
    ASSERT_EQ(aStream_CreateUSB(serial, &stream_), aErrNone);
    std::vector<uint8_t> data(static_cast<size_t>(c.size), 0x5A);
    EXPECT_EQ(aStream_Write(stream_, data.data(), data.size()), aErrNone);
    EXPECT_EQ(UsbDouble::record(added_.back(), "out"), c.transfers) << c.mps << "/" << c.size;
    aStream_Destroy(&stream_);
  }
}

TEST_F(UsbTest, FailedChunksAreRetriedAndAStalledOutEndpointIsCleared) {
  add("f", "pid=0x13,serial=40F5849A,model=sink");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  std::vector<uint8_t> data(100, 0x33);
  ctl("stall f out");
  ctl("fail f out 8");  // served after the stall is cleared
  EXPECT_EQ(aStream_Write(stream_, data.data(), data.size()), aErrNone);
  EXPECT_EQ(UsbDouble::record("f", "clear_halt"), Ints{0x01});
  EXPECT_EQ(UsbDouble::record("f", "out"), (Ints{100}));
  ctl("fail f out 10");
  EXPECT_EQ(aStream_Write(stream_, data.data(), data.size()), aErrWrite);
  EXPECT_EQ(UsbDouble::record("f", "out"), (Ints{100}));
}

TEST_F(UsbTest, TraceLinesWhenUsbTracingIsOn) {
  add("tr", "pid=0x13,serial=40F5849A,mps=64,model=sink");
  aQuorvelleDebuggingEnable = 1;
  aQuorvelleDebuggingLevel = aDEBUG_USB;
  testing::internal::CaptureStdout();
  aErr created = aStream_CreateUSB(0x40F5849A, &stream_);
  std::vector<uint8_t> data(100, 1);
  if (created == aErrNone) aStream_Write(stream_, data.data(), data.size());
  aQuorvelleDebuggingEnable = 0;
  aQuorvelleDebuggingLevel = 0;
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(created, aErrNone);
  EXPECT_EQ(out,
            "In Endpoint Max packet: 64\nOut Endpoint Max packet: 64\n"
            "libusb lenSent: 100 - nSize: 100\n");
}

TEST_F(UsbTest, OneInTransferServesManyReadsAndSilenceIsNotReady) {
  add("r", "pid=0x13,serial=40F5849A,model=sink");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  std::string hex;
  for (int i = 0; i < 300; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", i & 0xFF);
    hex += b;
  }
  ctl("send r " + hex);
  for (int i = 0; i < 300; i++) {
    uint8_t byte = 0;
    ASSERT_EQ(get(&byte), aErrNone) << i;
    ASSERT_EQ(byte, i & 0xFF);
  }
  EXPECT_EQ(UsbDouble::record("r", "in"), Ints{300});
  uint8_t byte;
  EXPECT_EQ(get(&byte), aErrNotReady);  // nothing within the short wait
}

// A read waits only the stream's short wait and leaves its transfer pending:
// bytes that arrive later are not lost, and closing cancels the transfer at
// once instead of waiting it out.
TEST_F(UsbTest, ReadsWaitOnlyTheShortWaitAndCloseCancelsTheirTransfer) {
  add("p", "pid=0x13,serial=40F5849A,model=sink");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  const uint32_t wait = aStream_GetIdleWait();
  aStream_SetIdleWait(20);
  uint8_t byte = 0;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(get(&byte), aErrNotReady);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::milliseconds(500));  // a 1000 ms transfer time-out would show
  ctl("send p 5a");
  for (int i = 0; i < 100 && (byte = 0, get(&byte)) == aErrNotReady; i++) {
  }
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(UsbDouble::record("p", "in"), Ints{1});  // the same transfer served it
  EXPECT_EQ(get(&byte), aErrNotReady);               // a new one is pending now
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  aStream_SetIdleWait(wait);
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);  // the device is free again
  ctl("send p 6b");
  for (int i = 0; i < 100 && (byte = 0, get(&byte)) == aErrNotReady; i++) {
  }
  EXPECT_EQ(byte, 0x6B);
}

TEST_F(UsbTest, StalledInEndpointIsClearedAndReadsGoOn) {
  add("s", "pid=0x13,serial=40F5849A,model=sink");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  ctl("stall s in");
  uint8_t byte = 0;
  EXPECT_EQ(get(&byte), aErrNotReady);
  EXPECT_EQ(UsbDouble::record("s", "clear_halt"), Ints{0x81});
  ctl("send s 7e");
  EXPECT_EQ(get(&byte), aErrNone);
  EXPECT_EQ(byte, 0x7E);
}

TEST_F(UsbTest, FourConsecutiveIOErrorsAreAbsorbedTheFifthFailsTheConnection) {
  add("e", "pid=0x13,serial=40F5849A,model=sink");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  uint8_t byte;
  auto absorbed = [&](int n) {
    ctl("fail e in " + std::to_string(n));
    for (int i = 0; i < n; i++) ASSERT_EQ(get(&byte), aErrNotReady) << i;
  };
  absorbed(3);
  EXPECT_EQ(get(&byte), aErrNotReady);  // a time-out resets the count
  absorbed(4);
  ctl("send e 01");
  EXPECT_EQ(get(&byte), aErrNone);  // so does a success
  absorbed(3);
  uint8_t out = 0x11;
  EXPECT_EQ(aStream_Write(stream_, &out, 1), aErrNone);  // the count is shared with the writing side
  absorbed(4);
  ctl("fail e in 1");
  EXPECT_EQ(get(&byte), aErrIO);
  // The connection stays failed although the device is fine again.
  ctl("send e 02");
  EXPECT_EQ(get(&byte), aErrIO);
  EXPECT_EQ(aStream_Write(stream_, &out, 1), aErrIO);
}

TEST_F(UsbTest, ReaderAndWriterThreadsShareOneConnection) {
  add("t", "pid=0x13,serial=40F5849A,mps=64,model=echo");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  constexpr int kBlocks = 100, kBlock = 10;
  std::thread writer([this] {
    for (int i = 0; i < kBlocks; i++) {
      std::vector<uint8_t> block(kBlock, static_cast<uint8_t>(i));
      EXPECT_EQ(aStream_Write(stream_, block.data(), block.size()), aErrNone);
    }
  });
  int got = 0, idle = 0;
  while (got < kBlocks * kBlock && idle < 10) {
    uint8_t byte = 0;
    aErr err = get(&byte);
    if (err == aErrNotReady) {
      idle++;
      continue;
    }
    ASSERT_EQ(err, aErrNone);
    ASSERT_EQ(byte, got / kBlock) << got;
    got++;
  }
  writer.join();
  EXPECT_EQ(got, kBlocks * kBlock);
}

TEST_F(UsbTest, KernelNodeIsUsedInsteadOfLibusb) {
  add("k", "pid=0x13,serial=40F5849A,knode=1,model=echo");
  ASSERT_TRUE(qvusb_is_kernel_driver_installed(0x40F5849A));
  EXPECT_FALSE(qvusb_is_kernel_driver_installed(0x40F5849B));
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(aStream_Write(stream_, data, sizeof data), aErrNone);
  for (uint8_t want : data) {
    uint8_t byte = 0;
    EXPECT_EQ(get(&byte), aErrNone);
    EXPECT_EQ(byte, want);
  }
  uint8_t byte;
  EXPECT_EQ(get(&byte), aErrNotReady);
  EXPECT_EQ(UsbDouble::record("k", "node_out"), Ints{3});
  EXPECT_EQ(UsbDouble::record("k", "out"), Ints{});
  EXPECT_EQ(UsbDouble::record("k", "opens"), Ints{0});
}

// The test bed announces unplugging and plugging in as hotplug events, as the
// kernel does: the next device list of the same context has the device back.
// A context refresh asked for while a connection holds the context leaves it
// alone, so the connection goes on working.
TEST_F(UsbTest, ReEnumeratedDeviceIsInTheNextDeviceListAndARefreshSparesOpenConnections) {
  add("re", "pid=0x13,serial=40F5849A,model=echo");
  add("other", "pid=0x13,serial=0BADF00D,model=echo");
  aStreamRef other = nullptr;
  ASSERT_EQ(aStream_CreateUSB(0x0BADF00D, &other), aErrNone);
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  ctl("fail re in 1 ENODEV");  // unplugged in the middle of a transfer
  uint8_t byte;
  EXPECT_EQ(get(&byte), aErrNotReady);  // absorbed as one I/O error
  EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
  ctl("return re pid=0x113");
  ASSERT_EQ(aStream_CreateUSB(0x40F5849A, &stream_), aErrNone);
  Quorvelle_libusb_exit();  // both connections hold the context: nothing happens
  const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
  for (aStreamRef s : {stream_, other}) {
    ASSERT_EQ(aStream_Write(s, ping, sizeof ping), aErrNone);
    byte = 0;
    for (int i = 0; i < 100 && s->get(&byte, s->ref) == aErrNotReady; i++) {
    }
    EXPECT_EQ(byte, 'p');
  }
  EXPECT_EQ(aStream_Destroy(&other), aErrNone);
}

}  // namespace
