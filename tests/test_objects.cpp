// Device objects (Link, Module, entity classes, store slots, factory data)
// against the virtual device over TCP on 127.0.0.1. The system entity's
// values, error replies and byte sequences over every transport are in
// test_objects_vdev.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Entity.h"
#include "Link.h"
#include "Module.h"
#include "aTime.h"
#include "LinkTestDevice.h"
#include "VirtualDeviceRunner.h"

using namespace Telmorix::Quorvelle;

namespace {

// These equal the "serial" fields of kConfig as eight uppercase hex digits, and module numbers
// match the config.
const uint32_t kDevice = 0x40F5849A;   // module 6
const uint32_t kRouter = 0x10203040;   // module 2, with a module 4 behind it
const uint32_t kRouted = 0x50607080;

// Both devices are reached over TCP. The first has one store of four 1024-byte slots, which
// StoreSlotsWriteAndReadBack relies on. The router's child at module 4 is reached only through the
// router.
const char* kConfig = R"({"devices": [
  {"serial": "40F5849A", "module": 6, "model": 19, "build": 99519086, "version": "2.12.3",
   "name": "Virtual Quorvelle", "features": 2147483649, "links": ["tcp"],
   "stores": [{"slots": 4, "capacity": 1024}]},
  {"serial": "10203040", "module": 2, "model": 17, "links": ["tcp"],
   "children": [{"serial": "50607080", "module": 4, "model": 13}]}
]})";

// Builds the zero-padded uppercase text that the runner's port lookup and the control requests use
// as a key. Nine chars hold eight digits and the terminator.
std::string hex8(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// A new Link has enabled and fallback set (see RefusesWorkWithoutAConnection); clearing both is
// what the direct TCP connections here use.
aNexoConfig noSharing() {
  aNexoConfig config;
  config.enabled = false;
  config.fallback = false;
  return config;
}

// One runner serves the whole suite. If it fails to start, the error text is kept so that each
// test's SetUp reports it instead of the suite crashing.
class ObjectsTest : public ::testing::Test {
 protected:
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
  // The streamed message is only evaluated when the assertion fails, so *startError is read only
  // when it is not null.
  void SetUp() override { ASSERT_EQ(startError, nullptr) << *startError; }

  // Loopback in network byte order, with the port the runner assigned to that serial.
  static linkSpec tcpSpec(uint32_t serial) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serialNumber = serial;
    spec.address = htonl(INADDR_LOOPBACK);
    spec.t.port = vdev->tcpPort(hex8(serial));
    return spec;
  }

  // A module connected over TCP with sharing off.
  static std::unique_ptr<Module> connected(uint32_t serial, uint8_t address = 2,
                                           bool networking = true) {
    // setConfig must come before connecting, since a connected link refuses it with aErrMode.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<Module> module(new Module(address, networking, 0));
    EXPECT_EQ(module->setConfig(noSharing()), aErrNone);
    EXPECT_EQ(module->connectFromSpec(tcpSpec(serial)), aErrNone);
    return module;
  }

  // Sends a JSON request to the runner and returns its reply text. Tests search that text for
  // fragments such as "\"ok\": true".
  static std::string control(const std::string& request) { return vdev->control(request); }

  static VirtualDeviceRunner* vdev;
  static std::string* startError;
};

VirtualDeviceRunner* ObjectsTest::vdev = nullptr;
std::string* ObjectsTest::startError = nullptr;

// ---------------------------------------------------------------- Link

TEST(LinkObject, RefusesWorkWithoutAConnection) {
  // A fresh Link has no link spec, so connecting fails with aErrConfiguration and the status reads
  // error.
  Link link("test");
  EXPECT_STREQ(link.getName(), "test");
  aNexoConfig config;
  ASSERT_EQ(link.getConfig(&config), aErrNone);
  EXPECT_TRUE(config.enabled && config.fallback && config.localOnly);
  EXPECT_EQ(config.networkInterface, 0x0100007FU);
  EXPECT_EQ(link.getConfig(nullptr), aErrParam);

  linkSpec spec{};
  EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(link.connect(), aErrConfiguration);
  EXPECT_EQ(link.getStatus(), linkStatusError);
  EXPECT_FALSE(link.isConnected());

  uint8_t address = 99;
  // Even on failure, the address output is cleared from 99 to 0.
  EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  uint8_t data[1] = {0};
  EXPECT_EQ(link.sendPacket(2, 0x17, 1, data), aErrConnection);
  EXPECT_EQ(link.sendPacket(3, 0x17, 1, data), aErrConnection);  // connection is tested first
  // Logging is refused before a connection, while disconnect on an unconnected link still
  // succeeds.
  EXPECT_EQ(link.enablePacketLog("/dev/null"), aErrConfiguration);
  EXPECT_EQ(link.disconnect(), aErrNone);
}

// Shared kinds need sharing turned on and otherwise give aErrConfiguration. An unknown value such
// as 9, or unset, gives aErrMode. A failed connect leaves the link ID at 0.
TEST(LinkObject, KindsThatCannotBeConnectedFailCleanly) {
  struct Case {
    linkType type;
    bool sharing;
    aErr expected;
  } cases[] = {
      {linkTypeANexo, false, aErrConfiguration},   // shared kind without sharing
      {linkTypeANexoUSB, false, aErrConfiguration},
      {(linkType)9, false, aErrMode},
      {linkTypeUnset, false, aErrMode},
  };
  for (const Case& c : cases) {
    Link link("kinds");
    aNexoConfig config = noSharing();
    config.enabled = c.sharing;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    linkSpec spec{};
    spec.type = c.type;
    spec.address = htonl(INADDR_LOOPBACK);
    spec.t.port = 1;
    ASSERT_EQ(link.setLinkSpecifier(spec), aErrNone);
    EXPECT_EQ(link.connect(), c.expected) << "kind " << c.type;
    EXPECT_EQ(link.getLinkID(), 0u);
  }
}

TEST(LinkObject, DiscoveryOfAnAbsentDeviceIsNotFound) {
  Link link("absent");
  ASSERT_EQ(link.setConfig(noSharing()), aErrNone);
  // No device carries this serial, so discovery over both kinds finds nothing.
  EXPECT_EQ(link.discoverAndConnect(linkTypeUSB, 0x0BADF00D, 0), aErrNotFound);
  EXPECT_EQ(link.discoverAndConnect(linkTypeSerial, 0x0BADF00D, 0), aErrNotFound);
  EXPECT_EQ(link.getLinkID(), 0u);
  Module module(2, 0);
  // Module::connect with a zero second argument is refused with aErrParam.
  EXPECT_EQ(module.connect(linkTypeUSB, 0), aErrParam);
}

TEST_F(ObjectsTest, ConnectionStateGuardsConfigurationAndReconnection) {
  auto module = connected(kDevice);
  Link* link = module->getLink();
  ASSERT_TRUE(link->isConnected());
  EXPECT_EQ(link->getStatus(), linkStatusRunning);

  aNexoConfig changed = noSharing();
  changed.assignedPort = 4242;
  // A running link refuses a new config and keeps the old one: assignedPort still reads 0. A new
  // spec gives aErrBusy, and a second connect gives aErrConnection.
  EXPECT_EQ(link->setConfig(changed), aErrMode);
  aNexoConfig now;
  ASSERT_EQ(link->getConfig(&now), aErrNone);
  EXPECT_EQ(now.assignedPort, 0);
  EXPECT_EQ(link->setLinkSpecifier(tcpSpec(kRouter)), aErrBusy);
  EXPECT_EQ(link->connect(), aErrConnection);
  EXPECT_EQ(module->connectFromSpec(tcpSpec(kDevice)), aErrBusy);

  uint8_t data[28] = {0};
  // 28 data bytes is refused as a parameter, as debug does at 561. Addresses 3 and 0 are refused
  // as packet errors.
  EXPECT_EQ(link->sendPacket(6, 0x17, 28, data), aErrParam);
  EXPECT_EQ(link->sendPacket(3, 0x17, 1, data), aErrPacket);
  EXPECT_EQ(link->sendPacket(0, 0x17, 1, data), aErrPacket);

  uint8_t address = 0;
  // With networking on, the address comes from the device: 6, not the 2 given to the constructor.
  EXPECT_EQ(link->getModuleAddress(&address), aErrNone);
  EXPECT_EQ(address, 6);

  // Disconnect clears the link ID. reconnect reuses the spec stored by connectFromSpec.
  EXPECT_EQ(module->disconnect(), aErrNone);
  EXPECT_FALSE(module->isConnected());
  EXPECT_EQ(link->getLinkID(), 0u);
  EXPECT_EQ(module->reconnect(), aErrNone);
  EXPECT_TRUE(module->isConnected());
}

// ---------------------------------------------------------------- Module

TEST_F(ObjectsTest, AutoNetworkingLearnsTheModuleAddress) {
  // With networking off, the constructor's address 2 is kept.
  EXPECT_EQ(connected(kDevice, 2, true)->getModuleAddress(), 6);
  EXPECT_EQ(connected(kDevice, 2, false)->getModuleAddress(), 2);

  // A device whose address changed is followed after a reconnection.
  struct Restore {
    // Runs even when an ASSERT below returns early, so the shared device is set back to module 6
    // for later tests.
    ~Restore() { control(R"({"cmd": "set", "serial": "40F5849A", "module": 6})"); }
  } restore;
  auto module = connected(kDevice, 2, true);
  ASSERT_NE(control(R"({"cmd": "set", "serial": "40F5849A", "module": 8})").find("\"ok\": true"),
            std::string::npos);
  ASSERT_EQ(module->disconnect(), aErrNone);
  EXPECT_EQ(module->reconnect(), aErrNone);
  EXPECT_EQ(module->getModuleAddress(), 8);
}

TEST_F(ObjectsTest, ModuleInformationQueries) {
  auto module = connected(kDevice);
  uint32_t build = 0;
  EXPECT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, 99519086u);
  EXPECT_EQ(module->getBuild(nullptr), aErrParam);

  struct Case {
    uint8_t command, option, index, flags;
    aErr expected;
  } cases[] = {
      {3, 8, 0, 0x40, aErrNone},             // get of the model exists
      {3, 8, 0, 0x80, aErrMode},             // the model cannot be set
      {3, 8, 0, 0x00, aErrNone},
      {3, 63, 0, 0x40, aErrInvalidOption},
      {3, 8, 5, 0x40, aErrIndexRange},
      {99, 8, 0, 0x40, aErrInvalidEntity},
      {3, 8, 0, 0xC0, aErrParam},            // get and set at once
      {3, 8, 0, 0x01, aErrParam},            // low bits
      {3, 8, 0, 0x41, aErrParam},
  };
  // Per the case comments, flag 0x40 asks for get and 0x80 for set. 0xC0 and any low bit are
  // refused with aErrParam. An unknown option, index or entity each get their own error.
  for (const Case& c : cases)
    EXPECT_EQ(module->hasUEI(c.command, c.option, c.index, c.flags), c.expected)
        << (int)c.command << "/" << (int)c.option << "/" << (int)c.index << " flags "
        << (int)c.flags;

  // Starting at 99 shows each query really writes its result, including the 0 from entityGroup.
  uint8_t count = 99;
  EXPECT_EQ(module->classQuantity(3, &count), aErrNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(module->subClassQuantity(3, 0, &count), aErrNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(module->entityGroup(3, 0, &count), aErrNone);
  EXPECT_EQ(count, 0);

  const uint8_t echo[3] = {1, 2, 3};
  EXPECT_EQ(module->debug(echo, 3), aErrNone);
  uint8_t tooLong[28] = {0};
  EXPECT_EQ(module->debug(tooLong, 28), aErrParam);

  // After disconnect the queries give aErrConnection, and classQuantity clears its output to 0.
  module->disconnect();
  EXPECT_EQ(module->hasUEI(3, 8, 0, 0x40), aErrConnection);
  EXPECT_EQ(module->classQuantity(3, &count), aErrConnection);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(module->debug(echo, 3), aErrConnection);
}

TEST_F(ObjectsTest, ModulesBehindARouterShareItsLink) {
  std::unique_ptr<Module> router = connected(kRouter);
  std::unique_ptr<Module> routed(new Module(2, 0));
  Module unconnected(2, 0);
  // A module with no connection cannot lend its link.
  EXPECT_EQ(routed->connectThroughLinkModule(&unconnected), aErrNotFound);

  ASSERT_EQ(routed->connectThroughLinkModule(router.get()), aErrNone);
  // The routed module shares the router's link but must address the child at module 4. Connecting
  // it a second time succeeds and keeps the same link.
  routed->setModuleAddress(4);
  uint32_t link = router->getLink()->getLinkID();
  EXPECT_EQ(routed->getLink()->getLinkID(), link);
  EXPECT_EQ(routed->connectThroughLinkModule(router.get()), aErrNone);  // already connected
  EXPECT_EQ(routed->getLink()->getLinkID(), link);

  SystemClass routedSystem, routerSystem;
  // Each SystemClass is bound to a module at index 0, so the routed one reads the child's serial
  // and model 13 over the router's TCP link.
  routedSystem.init(routed.get(), 0);
  routerSystem.init(router.get(), 0);
  uint32_t serial = 0;
  uint8_t model = 0;
  EXPECT_EQ(routedSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kRouted);
  EXPECT_EQ(routedSystem.getModel(&model), aErrNone);
  EXPECT_EQ(model, 13);
  EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kRouter);

  // The link lives until both holders have released it.
  router.reset();
  EXPECT_TRUE(routed->isConnected());
  EXPECT_EQ(routedSystem.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kRouted);
  routed.reset();
  // Once both holders are gone, the old link ID is no longer known.
  EXPECT_EQ(aLink_GetStatus(link), linkStatusInvalid);
}

// ---------------------------------------------------------------- System entity

TEST(SystemObject, UnboundObjectRefusesWork) {
  uint8_t u8 = 77;
  SystemClass unbound;
  // Without init, calls give aErrResource and leave outputs as they were (77). A null output
  // pointer is refused with aErrParam even so.
  EXPECT_EQ(unbound.getModel(&u8), aErrResource);
  EXPECT_EQ(u8, 77);
  EXPECT_EQ(unbound.reset(), aErrResource);
  EXPECT_EQ(unbound.getUEI8(8, nullptr), aErrParam);
  EXPECT_EQ(unbound.getName(&u8, 1, nullptr), aErrParam);
  uint64_t length = 0;
  EXPECT_EQ(unbound.getName(&u8, 1, &length), aErrResource);
}

// The byte count is turned into units in place: 12 / 4 = 3. A count that is not a whole number of
// units (10 / 4) gives aErrMemory and keeps 10. A unit of 1 passes the count through.
TEST(EntityObject, ByteCountsConvertToUnits) {
  EntityClass entity;
  struct Case {
    uint64_t count, unit;
    aErr expected;
    uint64_t units;
  } cases[] = {{12, 4, aErrNone, 3}, {10, 4, aErrMemory, 10}, {0, 4, aErrNone, 0},
               {30, 1, aErrNone, 30}};
  for (const Case& c : cases) {
    uint64_t count = c.count;
    EXPECT_EQ(entity.getUEIBytesCheck(&count, c.unit), c.expected) << c.count << "/" << c.unit;
    EXPECT_EQ(count, c.units);
  }
  EXPECT_EQ(entity.getUEIBytesCheck(nullptr, 4), aErrParam);
}

// No reply ever comes, so each call waits its full timeout. Up to 1000 bytes it stays under 3.9 s;
// at 1001 it lasts at least 3.9 s.
TEST_F(ObjectsTest, LongByteRepliesGetALongerWait) {
  auto module = connected(kDevice);
  for (uint64_t length : {1000, 1001}) {
    uei record{};
    record.type = ueiTypeBytes;
    record.length = length;
    uint64_t start = aTime_GetMSTicks();
    // Nobody sends this reply.
    EXPECT_EQ(module->getLink()->receiveUEI(6, 3, 50, 0, &record), aErrTimeout);
    uint64_t waited = aTime_GetMSTicks() - start;
    if (length > 1000)
      EXPECT_GE(waited, 3900u);
    else
      EXPECT_LT(waited, 3900u);
  }
}

TEST_F(ObjectsTest, OutOfOrderSequencePacketIsIgnored) {
  auto module = connected(kDevice);
  SystemClass system;
  system.init(module.get(), 0);
  const std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // two packets: 24 + 6
  control(R"({"cmd": "set", "serial": "40F5849A", "name": ")" + name + "\"}");
  // Before the real reply, a packet numbered 1 carrying "!!!!".
  ASSERT_NE(control(R"({"cmd": "fault", "serial": "40F5849A", "fault": {"name": "garbage", )"
                    R"("match": "036020", "count": 1, "hex": "06080320002121212101"}})")
                .find("\"ok\": true"),
            std::string::npos);
  // The fault has a count of 1, so the first round meets the injected packet and the second does
  // not. Both must yield the whole name, and the state reports one hit.
  for (int round = 0; round < 2; round++) {
    uint8_t buffer[64];
    uint64_t length = 0;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(std::string((char*)buffer, length), name) << "round " << round;
  }
  EXPECT_NE(control(R"({"cmd": "state", "serial": "40F5849A"})").find("\"hits\": 1"),
            std::string::npos);
  control(R"({"cmd": "clear_faults", "serial": "40F5849A"})");
}

// A device that keeps sending byte-string packets with the wrong sequence
// number cannot hold the caller: the wait has an overall bound.
TEST(EntityObject, ByteStringWaitIsBoundedWhateverTheDeviceSends) {
  // A scripted device at module 4 over TCP, whose traffic the thread below writes by hand.
  TcpDevice device(4);
  linkSpec spec{};
  spec.type = linkTypeTCPIP;
  spec.serialNumber = 0x0B0B0B0B;
  spec.address = TcpDevice::address();
  spec.t.port = device.port();
  Module module(4, false, 0);
  ASSERT_EQ(module.setConfig(noSharing()), aErrNone);
  ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
  SystemClass system;
  system.init(&module, 0);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Name packets numbered 5 (the caller waits for 0), every 50 ms for up to 8 s.
    for (int i = 0; i < 160 && !stop; i++) {
      device.sendPacket({4, 6, 3, 32, 0, 'x', 'y', 5});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  uint8_t buffer[64];
  uint64_t length = 0;
  const uint64_t start = aTime_GetMSTicks();
  EXPECT_EQ(system.getName(buffer, sizeof buffer, &length), aErrTimeout);
  const uint64_t waited = aTime_GetMSTicks() - start;
  // stop ends the sender early. It is joined before the device and captured locals go out of
  // scope, because the lambda holds them by reference.
  stop = true;
  sender.join();
  // Despite steady traffic, getName gives up between 0.9 and 3 s and reports no bytes.
  EXPECT_GE(waited, 900u);
  EXPECT_LT(waited, 3000u);
  EXPECT_EQ(length, 0u);
}

TEST_F(ObjectsTest, EntityStoreRequestsNameTheEntity) {
  auto module = connected(kDevice);
  SystemClass system;
  system.init(module.get(), 0);
  EXPECT_EQ(system.saveEntityToStore(), aErrNone);
  EXPECT_EQ(system.loadEntityFromStore(), aErrNone);
  std::string state = control(R"({"cmd": "state", "serial": "40F5849A"})");
  // The device's state text names the entity in both the save (option 0) and the load (option 2)
  // request.
  EXPECT_NE(state.find("entity store option 0 for 0300"), std::string::npos);
  EXPECT_NE(state.find("entity store option 2 for 0300"), std::string::npos);
}

// ---------------------------------------------------------------- I2C

TEST_F(ObjectsTest, I2CBusOfARouter) {
  auto router = connected(kRouter);
  I2CClass bus;
  // Before init the bus object refuses work with aErrResource.
  EXPECT_EQ(bus.write(4, 0, nullptr), aErrResource);
  bus.init(router.get(), 0);
  uint8_t speed = 9;
  EXPECT_EQ(bus.setSpeed(2), aErrNone);
  // Speed 4 is refused, and the accepted 2 is what reads back.
  EXPECT_EQ(bus.setSpeed(4), aErrParam);
  EXPECT_EQ(bus.getSpeed(&speed), aErrNone);
  EXPECT_EQ(speed, 2);

  const uint8_t registers[4] = {0x10, 0xA1, 0xB2, 0xC3};
  EXPECT_EQ(bus.write(4, 4, registers), aErrNone);   // present: register 0x10 := A1 B2 C3
  EXPECT_EQ(bus.write(0x42, 1, registers), aErrIO);  // nobody at 0x42
  EXPECT_EQ(bus.write(4, 1, registers), aErrNone);   // register pointer back to 0x10
  uint8_t read[8] = {0};
  ASSERT_EQ(bus.read(4, 3, read), aErrNone);
  EXPECT_EQ(read[0], 0xA1);
  EXPECT_EQ(read[1], 0xB2);
  EXPECT_EQ(read[2], 0xC3);
  EXPECT_EQ(bus.read(4, 24, read), aErrSize);
  EXPECT_EQ(bus.setPullup(1), aErrNone);
}

// ---------------------------------------------------------------- Store slots, factory data

TEST_F(ObjectsTest, StoreSlotsWriteAndReadBack) {
  auto module = connected(kDevice);
  Link* link = module->getLink();
  uint64_t capacity = 0;
  ASSERT_EQ(link->storeSlotCapacity(6, 0, 1, &capacity), aErrNone);
  EXPECT_EQ(capacity, 1024u);
  // Size 0 is included, and each size fills the slot with a different pattern, so bytes left over
  // from an earlier round would not match.
  for (size_t size : {0, 25, 60, 1000}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = (uint8_t)(i * 7 + size);
    uint8_t none = 0;  // an empty write still needs data
    ASSERT_EQ(link->loadStoreSlot(6, 0, 1, size ? data.data() : &none, size), aErrNone) << size;
    uint64_t stored = 99;
    ASSERT_EQ(link->storeSlotSize(6, 0, 1, &stored), aErrNone);
    EXPECT_EQ(stored, size);
    // The 0xEE fill and the length of 99 make any short or missing write visible.
    std::vector<uint8_t> back(1024, 0xEE);
    uint64_t length = 99;
    ASSERT_EQ(link->unloadStoreSlot(6, 0, 1, back.data(), back.size(), &length), aErrNone);
    ASSERT_EQ(length, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << size;
  }
  // A buffer smaller than the slot gets the first bytes and an overrun.
  std::vector<uint8_t> data(30);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(100 + i);
  ASSERT_EQ(link->loadStoreSlot(6, 0, 2, data.data(), data.size()), aErrNone);
  uint8_t small[10];
  uint64_t length = 0;
  EXPECT_EQ(link->unloadStoreSlot(6, 0, 2, small, sizeof small, &length), aErrOverrun);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(0, memcmp(small, data.data(), 10));

  // Failures: a slot the device does not have, a full slot, bad arguments.
  EXPECT_EQ(link->storeSlotCapacity(6, 7, 0, &capacity), aErrIndexRange);
  EXPECT_EQ(link->loadStoreSlot(6, 7, 0, data.data(), 1), aErrMedia);
  std::vector<uint8_t> tooBig(1025, 1);
  EXPECT_EQ(link->loadStoreSlot(6, 0, 3, tooBig.data(), tooBig.size()), aErrSize);
  EXPECT_EQ(link->storeSlotSize(6, 0, 1, nullptr), aErrParam);
  EXPECT_EQ(link->loadStoreSlot(6, 0, 1, nullptr, 0), aErrParam);
  EXPECT_EQ(link->storeSlotSize(5, 0, 1, &length), aErrPacket);
}

TEST_F(ObjectsTest, FactoryDataBothWays) {
  auto module = connected(kDevice);
  Link* link = module->getLink();
  // The device's item 0 holds 32 bytes: "QVFB" and zeros.
  uint8_t buffer[64];
  uint64_t length = 0;
  // A 32-byte buffer for the 32-byte item gives aErrOverrun, while 33 succeeds, so the buffer must
  // be longer than the item.
  EXPECT_EQ(link->getFactoryData(6, 0, buffer, 32, &length), aErrOverrun);
  ASSERT_EQ(link->getFactoryData(6, 0, buffer, 33, &length), aErrNone);
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(0, memcmp(buffer, "QVFB", 4));

  // Item 1 takes sizes both below and above 32 bytes, and each reads back with its exact length.
  for (size_t size : {5, 26, 40}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = (uint8_t)(size + 3 * i);
    ASSERT_EQ(link->setFactoryData(6, 1, data.data(), size), aErrNone) << size;
    ASSERT_EQ(link->getFactoryData(6, 1, buffer, sizeof buffer, &length), aErrNone);
    ASSERT_EQ(length, size);
    EXPECT_EQ(0, memcmp(buffer, data.data(), size));
  }
  EXPECT_EQ(link->getFactoryData(6, 9, buffer, sizeof buffer, &length), aErrNotFound);

  // The Link pointer is still used after disconnect, and its factory-data calls give
  // aErrConnection.
  module->disconnect();
  EXPECT_EQ(link->getFactoryData(6, 0, buffer, sizeof buffer, &length), aErrConnection);
  EXPECT_EQ(link->setFactoryData(6, 1, buffer, 1), aErrConnection);
}

// ---------------------------------------------------------------- Packet log

TEST_F(ObjectsTest, PacketLogRecordsTheConversation) {
  char path[] = "/tmp/objects-log-XXXXXX";
  // mkstemp makes a unique file. It is closed so the logger can open it by path, and it is
  // unlinked after reading.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The module is destroyed at the end of this block, before the file is read.
    auto module = connected(kDevice);
    ASSERT_EQ(module->enablePacketLog(path), aErrNone);
    SystemClass system;
    system.init(module.get(), 0);
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), aErrNone);
    aTime_MSSleep(100);  // the logger thread writes the records out
    EXPECT_EQ(module->disablePacketLog(), aErrNone);
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  unlink(path);
  // The expected record holds a NUL byte after START, so it is built onto a std::string; a plain
  // literal would stop at the NUL.
  EXPECT_NE(text.str().find(std::string("6 < START", 9) + '\0' + "\r\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("5 > 0x6 0x3 0x3 0x48 0x20 \r\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("6 < 0x6 0x4 0x3 0x8 0x0 0x13 \r\n"), std::string::npos)
      << text.str();
}

}  // namespace
