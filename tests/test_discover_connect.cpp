// labels: usb vdev netns
// Finding devices and connecting to them: Link::discoverAndConnect and the
// updater's device list, against virtual devices that are on the USB test
// double and on TCP/IP at once. The program re-executes itself inside a private
// network namespace under the virtual device (support/VirtualDeviceHarness.h);
// without root every test here is skipped.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Link.h"
#include "NetNamespace.h"
#include "RecordingDisplay.h"
#include "Updater.h"
#include "VirtualDeviceHarness.h"
#include "aDiscovery.h"

using Telmorix::Quorvelle::Link;
using Telmorix::Quorvelle::aNexoConfig;

namespace {

// Two devices on USB and two on TCP/IP; in each pair the models differ.
const uint32_t kUsb19 = 0x1A000019, kUsb20 = 0x1A000020;
const uint32_t kTcp19 = 0x2B000019, kTcp21 = 0x2B000021;

const bool kOnBed = VirtualDeviceHarness::ensure(SOURCE_DIR, {
    R"({"serial": "1A000019", "model": 19, "module": 6, "links": ["usb"], "build": 1919,
        "version": "2.12.3", "name": "Bench USB"})",
    R"({"serial": "1A000020", "model": 20, "module": 8, "links": ["usb"], "build": 2020,
        "version": "2.10.3", "name": "Unread"})",
    R"({"serial": "2B000019", "model": 19, "module": 10, "links": ["tcp"], "build": 3019,
        "version": "2.10.4", "name": "Bench TCP"})",
    R"({"serial": "2B000021", "model": 21, "module": 12, "links": ["tcp"]})",
}, /*privateNetwork=*/true);

#define REQUIRE_BED()                                                                      \
  do {                                                                                     \
    if (!kOnBed) GTEST_SKIP() << "no virtual device bed: " << VirtualDeviceHarness::reason(); \
  } while (0)

std::string hex8(uint32_t serial) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

uint32_t veth() {
  in_addr a{};
  inet_pton(AF_INET, NetNamespace::kAddress, &a);
  return a.s_addr;
}

aNexoConfig config(bool sharing, bool fallback) {
  aNexoConfig c;
  c.enabled = sharing;
  c.fallback = fallback;
  return c;
}

linkSpec specifierOf(const Link& link) {
  linkSpec spec{};
  EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNone);
  return spec;
}

uint8_t moduleAddressOf(Link& link) {
  uint8_t address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
  return address;
}

// A link with the default configuration, connected straight to a device (over
// USB, or TCP/IP at its port on v0): it serves the device through a sharing
// server on this host.
struct SharedHolder {
  Link link{"holder"};
  SharedHolder(linkType type, uint32_t serial) {
    linkSpec spec{};
    spec.type = type;
    spec.serialNumber = serial;
    if (type == linkTypeTCPIP) {
      spec.address = veth();
      spec.t.port = VirtualDeviceHarness::tcpPort(hex8(serial));
    }
    EXPECT_EQ(link.setLinkSpecifier(spec), aErrNone);
    EXPECT_EQ(link.connect(), aErrNone) << "sharing " << hex8(serial);
    aNexoConfig used;
    link.getConfig(&used);
    EXPECT_NE(used.assignedPort, 0) << "no sharing server for " << hex8(serial);
  }
};

// ------------------------------------------------------------ discoverAndConnect

// The serial number of the USB device that enumeration reports first.
uint32_t firstOnUsb() {
  linkSpec* first = aDiscovery_FindFirstModule(linkTypeUSB, aDISCOVERY_ANY_INTERFACE);
  EXPECT_NE(first, nullptr);
  if (first == nullptr) return 0;
  uint32_t serial = first->serialNumber;
  aLinkSpec_Destroy(&first);
  return serial;
}

TEST(DiscoverAndConnect, FindsTheDeviceOnTheRequestedTransport) {
  REQUIRE_BED();
  // Devices that are not the first reported, so that the serial number decides.
  const bool usb19First = firstOnUsb() == kUsb19;
  struct Case {
    linkType type;
    uint32_t serial;
    uint8_t module;
  } cases[] = {{linkTypeUSB, usb19First ? kUsb20 : kUsb19, uint8_t(usb19First ? 8 : 6)},
               {linkTypeTCPIP, kTcp21, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(hex8(c.serial));
    Link link("direct");
    ASSERT_EQ(link.setConfig(config(false, false)), aErrNone);
    ASSERT_EQ(link.discoverAndConnect(c.type, c.serial, 0), aErrNone);
    EXPECT_TRUE(link.isConnected());
    linkSpec spec = specifierOf(link);
    EXPECT_EQ(spec.type, c.type);
    EXPECT_EQ(spec.serialNumber, c.serial);
    if (c.type == linkTypeTCPIP) {
      EXPECT_EQ(spec.address, veth());
      EXPECT_EQ(spec.t.port, VirtualDeviceHarness::tcpPort(hex8(c.serial)));
    }
    EXPECT_EQ(moduleAddressOf(link), c.module);
  }
}

TEST(DiscoverAndConnect, SerialNumberZeroTakesTheFirstDeviceOfTheWantedModel) {
  REQUIRE_BED();
  const uint32_t firstUsb = firstOnUsb();
  struct Case {
    linkType type;
    uint8_t model;
    aErr result;
    uint32_t serial;
  } cases[] = {
      {linkTypeUSB, 19, aErrNone, kUsb19},
      {linkTypeUSB, 20, aErrNone, kUsb20},
      {linkTypeUSB, 0, aErrNone, firstUsb},        // any model
      {linkTypeUSB, 21, aErrNotFound, 0},          // only on TCP/IP
      {linkTypeTCPIP, 21, aErrNone, kTcp21},       // past the model-19 device that answers first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.type) + " model " + std::to_string(c.model));
    Link link("by model");
    ASSERT_EQ(link.setConfig(config(false, false)), aErrNone);
    ASSERT_EQ(link.discoverAndConnect(c.type, 0, c.model), c.result);
    if (c.result != aErrNone) {
      EXPECT_EQ(link.getLinkID(), 0u);
      continue;
    }
    EXPECT_TRUE(link.isConnected());
    linkSpec spec = specifierOf(link);
    EXPECT_EQ(spec.type, c.type);
    EXPECT_EQ(spec.serialNumber, c.serial);
  }
}

TEST(DiscoverAndConnect, DeviceMissingOnItsTransportIsFoundThroughASharingServer) {
  REQUIRE_BED();
  SharedHolder tcp(linkTypeTCPIP, kTcp19);
  SharedHolder usb(linkTypeUSB, kUsb19);

  Link strict("no fallback");
  ASSERT_EQ(strict.setConfig(config(true, false)), aErrNone);
  EXPECT_EQ(strict.discoverAndConnect(linkTypeUSB, kTcp19, 0), aErrNotFound);
  EXPECT_EQ(strict.getLinkID(), 0u);

  // USB or TCP/IP fall back to the devices of sharing servers.
  struct Case {
    linkType asked;
    uint32_t serial;
    linkType shared;
    uint8_t module;
  } cases[] = {{linkTypeUSB, kTcp19, linkTypeANexoTCPIP, 10}, {linkTypeTCPIP, kUsb19, linkTypeANexoUSB, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(hex8(c.serial));
    Link link("fallback");
    ASSERT_EQ(link.setConfig(config(true, true)), aErrNone);
    ASSERT_EQ(link.discoverAndConnect(c.asked, c.serial, 0), aErrNone);
    EXPECT_TRUE(link.isConnected());
    linkSpec spec = specifierOf(link);
    EXPECT_EQ(spec.type, c.shared);
    EXPECT_EQ(spec.serialNumber, c.serial);
    EXPECT_EQ(spec.address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(moduleAddressOf(link), c.module);
  }
}

TEST(DiscoverAndConnect, SharedKindFallsBackToUsb) {
  REQUIRE_BED();
  // No sharing server serves the device: only the USB attempt can find it.
  Link strict("no fallback");
  ASSERT_EQ(strict.setConfig(config(true, false)), aErrNone);
  EXPECT_EQ(strict.discoverAndConnect(linkTypeANexo, kUsb20, 0), aErrNotFound);
  EXPECT_EQ(strict.getLinkID(), 0u);

  Link link("fallback");
  ASSERT_EQ(link.setConfig(config(true, true)), aErrNone);
  ASSERT_EQ(link.discoverAndConnect(linkTypeANexoUSB, kUsb20, 0), aErrNone);
  EXPECT_TRUE(link.isConnected());
  linkSpec spec = specifierOf(link);
  EXPECT_EQ(spec.type, linkTypeUSB);
  EXPECT_EQ(spec.serialNumber, kUsb20);
  EXPECT_EQ(moduleAddressOf(link), 8);
}

TEST(DiscoverAndConnect, OtherErrorsAndTheSerialKindDoNotFallBack) {
  REQUIRE_BED();
  // The device is reachable both ways: over USB and through this server.
  SharedHolder usb(linkTypeUSB, kUsb19);
  struct Case {
    linkType asked;
    aErr result;
  } cases[] = {
      {linkTypeANexo, aErrConfiguration},  // found, but shared kinds are off
      {linkTypeSerial, aErrNotFound},      // nothing enumerates serial ports
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.asked));
    Link link("no retry");
    ASSERT_EQ(link.setConfig(config(false, true)), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(c.asked, kUsb19, 0), c.result);
    EXPECT_EQ(link.getLinkID(), 0u);
  }
}

// ------------------------------------------------------------ updater device list

TEST(UpdaterDiscovery, WithoutATransportListsUsbDevicesFirstThenTcp) {
  REQUIRE_BED();
  char store[] = "/tmp/discover-store-XXXXXX";
  ASSERT_NE(mkdtemp(store), nullptr);
  RecordingDisplay display;
  std::vector<DeviceInfo> found;
  {
    Updater updater("http://127.0.0.1:9", store, display);
    found = updater.Discover_Devices(linkTypeUnset);
  }
  DIR* dir = opendir(store);
  ASSERT_NE(dir, nullptr);
  int entries = 0;
  while (readdir(dir) != nullptr) entries++;
  closedir(dir);
  rmdir(store);
  EXPECT_EQ(entries, 2) << "discovery wrote to the store";
  EXPECT_TRUE(display.errors.empty());

  ASSERT_EQ(found.size(), 4u);
  // USB in enumeration order, then TCP/IP in the order the answers came.
  std::vector<uint32_t> usb = {found[0].spec.serialNumber, found[1].spec.serialNumber};
  std::sort(usb.begin(), usb.end());
  EXPECT_EQ(usb, (std::vector<uint32_t>{kUsb19, kUsb20}));
  EXPECT_EQ(found[2].spec.serialNumber, kTcp19);
  EXPECT_EQ(found[3].spec.serialNumber, kTcp21);

  struct Expected {
    linkType type;
    uint8_t module, major, minor;
    uint32_t patch, build;
    const char* name;
  };
  auto expected = [](uint32_t serial) -> Expected {
    switch (serial) {
      case kUsb19: return {linkTypeUSB, 6, 2, 12, 3, 1919, "Bench USB"};
      case kUsb20: return {linkTypeUSB, 8, 2, 10, 3, 2020, ""};  // too old for a stored name
      case kTcp19: return {linkTypeTCPIP, 10, 2, 10, 4, 3019, "Bench TCP"};
      default: return {linkTypeTCPIP, 12, 2, 12, 3, 1000, "Virtual Quorvelle"};
    }
  };
  for (const DeviceInfo& info : found) {
    SCOPED_TRACE(hex8(info.spec.serialNumber));
    Expected e = expected(info.spec.serialNumber);
    EXPECT_EQ(info.error, aErrNone);
    EXPECT_EQ(info.spec.type, e.type);
    EXPECT_EQ(info.spec.module, e.module);
    EXPECT_EQ(info.spec.router, e.module);
    EXPECT_EQ(info.build, e.build);
    EXPECT_EQ(info.version_major, e.major);
    EXPECT_EQ(info.version_minor, e.minor);
    EXPECT_EQ(info.version_patch, e.patch);
    EXPECT_EQ(info.device_name, e.name);
    EXPECT_EQ(info.model_name, aDefs_GetModelName(info.spec.model));
    if (e.type == linkTypeTCPIP) {
      EXPECT_EQ(info.spec.address, veth());
      EXPECT_EQ(info.spec.t.port, VirtualDeviceHarness::tcpPort(hex8(info.spec.serialNumber)));
    }
  }
}

}  // namespace
