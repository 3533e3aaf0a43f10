// Scan of the I2C device network behind a router: every even bus address is
// probed with one short write, and a device connection is tried only where
// the write was acknowledged.
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "Entity.h"
#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "aDiscovery.h"

using Telmorix::Quorvelle::I2CClass;
using Telmorix::Quorvelle::Module;
using Telmorix::Quorvelle::SystemClass;

namespace {

constexpr uint8_t kFirstBusAddress = 2;
constexpr uint8_t kLastBusAddress = 252;
constexpr uint8_t kI2CSpeed = 3;

enum class Probe { Present, Absent, RouterSilent };

// Codes a failed bus write may carry either as the router's answer for one
// address (an I2C time-out, a bus or resource fault there) or as the host's
// own verdict that no answer came at all.
bool _ambiguous(aErr err) { return err == aErrTimeout || err == aErrConnection || err == aErrResource; }

// Whether the router still answers a request of its own.
bool _router_answers(Module& router) {
  if (!router.isConnected()) return false;
  SystemClass system;
  system.init(&router, 0);
  uint8_t address = 0;
  return system.getModule(&address) == aErrNone;
}

// One bus address. An error code for the address is skipped as an absent
// device; only a router that no longer answers at all is silent. A code that
// may also mean a lost answer is tried once more before it counts.
Probe _probe(I2CClass& bus, Module& router, uint8_t address) {
  Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
  const uint8_t data[2] = {0x00, 0x00};
  bool answers = true;
  for (int attempt = 0; attempt < 2; attempt++) {
    const aErr err = bus.write(address, sizeof data, data);
    if (err == aErrNone) return Probe::Present;
    if (!_ambiguous(err)) return Probe::Absent;
    if (!router.isConnected()) return Probe::RouterSilent;
    answers = _router_answers(router);
    Log::log(DEBUG_Updater, "Address 0x%02x: error %d, router %s\n", address, static_cast<int>(err),
             answers ? "answers" : "silent");
  }
  return answers ? Probe::Absent : Probe::RouterSilent;
}

// The device at one acknowledged bus address, or nothing when it cannot be
// reached or does not tell its serial number.
bool _read_device(Module& router, uint8_t address, uint32_t router_serial, linkType type,
                  const linkSpec& router_spec, UpdaterDisplayInterface& display, DeviceInfo& info) {
  Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
  Module device(address, false, 0);
  Updater::_disableNexo(device, display);
  if (device.connectThroughLinkModule(&router) != aErrNone) return false;

  SystemClass system;
  system.init(&device, 0);
  uint32_t serial = 0;
  if (system.getSerialNumber(&serial) != aErrNone) {
    device.disconnect();
    return false;
  }
  Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

  info.spec.type = type;
  info.spec.serialNumber = serial;
  info.spec.router = router.getModuleAddress();
  info.spec.routerSerialNumber = router_serial;
  // The transport part: a device behind a TCP/IP router shows the router's address.
  constexpr size_t kTransport = offsetof(linkSpec, address);
  memcpy(reinterpret_cast<char*>(&info.spec) + kTransport, reinterpret_cast<const char*>(&router_spec) + kTransport,
         sizeof(linkSpec) - kTransport);
  info.bus_address = address;

  info.build = Updater::_get_build_number(device);
  info.error = Updater::_get_version(device, info);
  uint8_t model = 0;
  aErr err = system.getModel(&model);
  if (err != aErrNone) {
    info.error = err;
  } else {
    info.spec.model = model;
    info.model_name = aDefs_GetModelName(model);
  }
  device.disconnect();
  return true;
}

// Probes every bus address but the router's own; stops early only when the
// router no longer answers at all, and says so.
void _scan_bus(Module& router, uint32_t router_serial, linkType type, const linkSpec& router_spec,
               UpdaterDisplayInterface& display, std::vector<DeviceInfo>& found) {
  I2CClass bus;
  bus.init(&router, 0);
  bus.setSpeed(kI2CSpeed);
  const uint8_t own = router.getModuleAddress();
  for (unsigned address = kFirstBusAddress; address <= kLastBusAddress; address += 2) {
    if (address == own) continue;
    const Probe probe = _probe(bus, router, static_cast<uint8_t>(address));
    if (probe == Probe::RouterSilent) {
      display.message(UpdaterDisplayInterface::ERROR,
                      "Router %08X stopped answering at bus address 0x%02X; scan ended with %u device(s) found",
                      router_serial, address, static_cast<unsigned>(found.size()));
      return;
    }
    if (probe == Probe::Absent) continue;
    DeviceInfo info;
    if (_read_device(router, static_cast<uint8_t>(address), router_serial, type, router_spec, display, info)) {
      found.push_back(info);
    }
  }
}

}  // namespace

std::vector<DeviceInfo> Updater::_scan_router_network(Module& router, const linkSpec& router_spec,
                                                      uint32_t router_serial, linkType type,
                                                      UpdaterDisplayInterface& display) {
  std::vector<DeviceInfo> found;
  SystemClass system;
  system.init(&router, 0);
  aErr err = system.routeToMe(1);
  if (err != aErrNone) {
    // Routing was never switched on, so nothing is switched off.
    display.message(UpdaterDisplayInterface::ERROR, "Error %d on route to me", static_cast<int>(err));
    return found;
  }
  _scan_bus(router, router_serial, type, router_spec, display, found);
  system.routeToMe(0);
  return found;
}

std::vector<DeviceInfo> Updater::Discover_BSNetwork_Devices(uint32_t router_serial, linkType type) {
  std::vector<DeviceInfo> found;
  if (type == linkTypeUnset) type = _discover_link_type(router_serial);
  linkSpec* spec = aDiscovery_FindModule(type, router_serial, aDISCOVERY_ANY_INTERFACE);
  if (spec == nullptr) return found;
  Log::log(DEBUG_Updater, "Found Link Module");

  Module router(2, 0);
  aErr err = _disableNexo(router, display);
  if (err == aErrNone) {
    err = router.connectFromSpec(*spec);
    if (err != aErrNone) display.message(UpdaterDisplayInterface::ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
  }
  if (err == aErrNone) found = _scan_router_network(router, *spec, router_serial, type, display);
  router.disconnect();
  aLinkSpec_Destroy(&spec);
  return found;
}
