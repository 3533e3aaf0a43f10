// labels: usb
// Device objects (Module, SystemClass) against the virtual device over each
// transport the updater uses: TCP on 127.0.0.1, the serial pseudo-terminal
// (COBS frames, so the device cuts byte sequences into smaller chunks) and the
// emulated USB bus. The program runs as a child of the virtual device.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Entity.h"
#include "Link.h"
#include "Module.h"
#include "VirtualDeviceHarness.h"

using namespace Telmorix::Quorvelle;

static const bool kUnderVirtualDevice = VirtualDeviceHarness::ensure(
    SOURCE_DIR, {R"({"serial": "40F5849A", "module": 6, "model": 19, "build": 99519086,
                     "version": "2.12.3", "name": "Virtual Quorvelle", "features": 2147483649,
                     "router": 10, "links": ["tcp", "serial", "usb"], "heartbeat_ms": 200,
                     "values": {"temperature": -5000}})"});

namespace {

namespace vdev = VirtualDeviceHarness;

const uint32_t kDevice = 0x40F5849A;

aNexoConfig noSharing() {
  aNexoConfig config;
  config.enabled = false;
  config.fallback = false;
  return config;
}

linkSpec specFor(linkType type) {
  linkSpec spec{};
  spec.type = type;
  spec.serialNumber = kDevice;
  switch (type) {
    case linkTypeTCPIP:
      spec.address = htonl(INADDR_LOOPBACK);
      spec.t.port = vdev::tcpPort("40F5849A");
      break;
    case linkTypeSerial:
      spec.address = 115200;
      snprintf(spec.t.portName, sizeof spec.t.portName, "%s", vdev::ptyPath("40F5849A").c_str());
      break;
    default:
      spec.address = kDevice;
      break;
  }
  return spec;
}

void setName(const std::string& name) {
  ASSERT_TRUE(vdev::ok(vdev::control(R"({"cmd": "set", "serial": "40F5849A", "name": ")" + name + "\"}")));
}

// A module at the default address 2 that learns the device's address (6) on
// connecting, with sharing off as in the updater; its system entity bound.
class ObjectsOverTransport : public ::testing::TestWithParam<linkType> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUnderVirtualDevice) << "must run under tools/virtual-device/vdev.py --usb";
    module.reset(new Module(2, true, 0));
    ASSERT_EQ(module->setConfig(noSharing()), aErrNone);
    ASSERT_EQ(module->connectFromSpec(specFor(GetParam())), aErrNone);
    system.init(module.get(), 0);
  }

  std::unique_ptr<Module> module;
  SystemClass system;
};

TEST_P(ObjectsOverTransport, SystemGettersReturnTheDeviceValues) {
  setName("Virtual Quorvelle");
  EXPECT_EQ(module->getModuleAddress(), 6);
  uint32_t build = 0;
  EXPECT_EQ(module->getBuild(&build), aErrNone);
  EXPECT_EQ(build, 99519086u);

  uint8_t u8 = 0;
  uint32_t u32 = 0;
  int32_t s32 = 0;
  EXPECT_EQ(system.getModule(&u8), aErrNone);
  EXPECT_EQ(u8, 6);
  EXPECT_EQ(system.getRouter(&u8), aErrNone);
  EXPECT_EQ(u8, 10);
  EXPECT_EQ(system.getModel(&u8), aErrNone);
  EXPECT_EQ(u8, 19);
  EXPECT_EQ(system.getSerialNumber(&u32), aErrNone);
  EXPECT_EQ(u32, kDevice);
  EXPECT_EQ(system.getVersion(&u32), aErrNone);
  EXPECT_EQ(u32, (2u << 28) | (12u << 24) | 3u);
  EXPECT_EQ(system.getBuild(&u32), aErrNone);
  EXPECT_EQ(u32, 99519086u);
  EXPECT_EQ(system.getProtocolFeatures(&u32), aErrNone);
  EXPECT_EQ(u32, 2147483649u);
  EXPECT_EQ(system.getHBInterval(&u8), aErrNone);
  EXPECT_EQ(u8, 2);  // 200 ms
  EXPECT_EQ(system.getTemperature(&s32), aErrNone);
  EXPECT_EQ(s32, -5000);
  EXPECT_EQ(system.getInputVoltage(&u32), aErrNone);
  EXPECT_EQ(u32, 5000000u);
  EXPECT_EQ(system.getHardwareVersion(&u32), aErrNone);
  EXPECT_EQ(u32, 0x10000u);

  uint64_t length = 0;
  uint8_t name[64];
  ASSERT_EQ(system.getName(name, sizeof name, &length), aErrNone);
  EXPECT_EQ(std::string((char*)name, length), "Virtual Quorvelle");

  uint32_t initial[4], config[4];
  ASSERT_EQ(system.getInputPowerBehaviorConfig(initial, 4, &length), aErrNone);
  EXPECT_EQ(length, 2u);  // 8 bytes
  EXPECT_EQ(system.getInputPowerBehaviorConfig(config, 1, &length), aErrMemory);
  const uint32_t three[3] = {0x01020304, 0xA0B0C0D0, 7};
  ASSERT_EQ(system.setInputPowerBehaviorConfig(three, 3), aErrNone);
  ASSERT_EQ(system.getInputPowerBehaviorConfig(config, 4, &length), aErrNone);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(0, memcmp(config, three, sizeof three));
  EXPECT_EQ(system.setInputPowerBehaviorConfig(initial, 2), aErrNone);

  // Sets reach the device and read back.
  ASSERT_EQ(system.setLED(1), aErrNone);
  EXPECT_EQ(system.getLED(&u8), aErrNone);
  EXPECT_EQ(u8, 1);
  ASSERT_EQ(system.setPowerLimitMax(1234567), aErrNone);
  EXPECT_EQ(system.getPowerLimitMax(&u32), aErrNone);
  EXPECT_EQ(u32, 1234567u);
  ASSERT_EQ(system.routeToMe(1), aErrNone);
  EXPECT_NE(vdev::control(R"({"cmd": "state", "serial": "40F5849A"})").find("\"route_to_me\": 1"),
            std::string::npos);
  EXPECT_EQ(system.routeToMe(0), aErrNone);
  EXPECT_NE(vdev::control(R"({"cmd": "state", "serial": "40F5849A"})").find("\"route_to_me\": 0"),
            std::string::npos);
}

TEST_P(ObjectsOverTransport, ErrorRepliesGiveTheDeviceCode) {
  uint8_t u8 = 77;
  uint32_t u32 = 77;
  EXPECT_EQ(system.setRouter(3), aErrRange);          // odd router address
  EXPECT_EQ(system.getUEI32(63, &u32), aErrInvalidOption);
  EXPECT_EQ(u32, 77u);                                // unchanged on error
  EXPECT_EQ(system.setUEI8(8, 1), aErrMode);          // the model is read-only
  SystemClass otherIndex;
  otherIndex.init(module.get(), 3);
  EXPECT_EQ(otherIndex.getModel(&u8), aErrIndexRange);
  EXPECT_EQ(u8, 77);
  // The link is still in step after the errors.
  EXPECT_EQ(system.getModel(&u8), aErrNone);
  EXPECT_EQ(u8, 19);
}

TEST_P(ObjectsOverTransport, ByteSequenceNamesOfEveryLength) {
  for (size_t size : {0, 24, 30, 100}) {
    std::string name;
    for (size_t i = 0; i < size; i++) name += (char)('A' + i % 26);
    setName(name);
    uint8_t buffer[128];
    uint64_t length = 99;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &length), aErrNone) << size;
    EXPECT_EQ(std::string((char*)buffer, length), name);
    if (size == 30) {
      EXPECT_EQ(system.getName(buffer, 20, &length), aErrMemory);
      EXPECT_EQ(length, 0u);  // the first packet alone would not fit
    }
  }
  // Names set by the host travel as byte sequences too; the device keeps at
  // most 32 bytes and says so for a longer one, which changes nothing. Over
  // serial a full 24-byte chunk (28 data bytes) cannot cross the link, so only
  // a name that fits one shorter packet can be set there; a longer one fails
  // and also changes nothing.
  struct Set {
    size_t size;
    bool accepted;
    aErr refusal;  // aErrNone: whichever failure
  };
  const std::vector<Set> sets =
      GetParam() == linkTypeSerial
          ? std::vector<Set>{{23, true, aErrNone}, {30, false, aErrNone}, {0, true, aErrNone}}
          : std::vector<Set>{{23, true, aErrNone}, {30, true, aErrNone}, {100, false, aErrSize},
                             {0, true, aErrNone}};
  std::string stored;
  for (const Set& s : sets) {
    std::string written;
    for (size_t i = 0; i < s.size; i++) written += (char)('a' + (i * 7 + s.size) % 26);
    aErr result = system.setName((const uint8_t*)(s.size ? written.data() : "x"), s.size);
    if (s.accepted) {
      EXPECT_EQ(result, aErrNone) << s.size;
      stored = written;
    } else if (s.refusal != aErrNone) {
      EXPECT_EQ(result, s.refusal) << s.size;
    } else {
      EXPECT_NE(result, aErrNone) << s.size;
    }
    uint8_t buffer[128];
    uint64_t length = 99;
    ASSERT_EQ(system.getName(buffer, sizeof buffer, &length), aErrNone) << s.size;
    EXPECT_EQ(std::string((char*)buffer, length), stored) << s.size;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ObjectsOverTransport,
                         ::testing::Values(linkTypeTCPIP, linkTypeSerial, linkTypeUSB),
                         [](const ::testing::TestParamInfo<linkType>& info) {
                           return std::string(info.param == linkTypeTCPIP    ? "Tcp"
                                              : info.param == linkTypeSerial ? "Serial"
                                                                             : "Usb");
                         });

}  // namespace
