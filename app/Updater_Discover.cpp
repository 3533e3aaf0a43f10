// Device discovery over USB and TCP/IP, and the per-device queries that every
// updater operation shares: build number, version and name.
#include <cstring>
#include <vector>

#include "Entity.h"
#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "aDiscovery.h"
#include "aVersion.h"

using Telmorix::Quorvelle::aNexoConfig;
using Telmorix::Quorvelle::Module;
using Telmorix::Quorvelle::SystemClass;

namespace {

// Command and value of the build-number query; the reply is matched on both bytes.
constexpr uint8_t kCmdInfo = 0x49;
constexpr uint8_t kInfoBuild = 0xFF;
// Buffer size for a device name read; a reported length above it is clipped to it.
constexpr size_t kNameCapacity = 32;

// Reference of _discovered_link: the wanted serial number and the type found.
struct WantedLink {
  // found stays linkTypeUnset until a spec with this serial turns up.
  uint32_t serial;
  linkType found;
};

}  // namespace

// Clears both enabled and fallback before any connect; on failure the error is shown and returned,
// and callers skip the device.
aErr Updater::_disableNexo(Module& module, UpdaterDisplayInterface& display) {
  aNexoConfig config;
  config.enabled = false;
  config.fallback = false;
  aErr err = module.setConfig(config);
  if (err != aErrNone) display.message(UpdaterDisplayInterface::ERROR, "Failed to SET network configuration");
  return err;
}

// Every failure (no link, failed send, short or long reply) yields 0. length goes in as the 2
// bytes to match and must come back as 6: those plus 4 build bytes, read most significant first,
// so 00 00 01 2C gives 300.
uint32_t Updater::_get_build_number(Module& module) {
  Telmorix::Quorvelle::Link* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t address = module.getModuleAddress();
  const uint8_t request[1] = {kInfoBuild};
  if (link->sendPacket(address, kCmdInfo, sizeof request, request) != aErrNone) return 0;
  const uint8_t match[2] = {kCmdInfo, kInfoBuild};
  uint8_t length = sizeof match;
  uint8_t reply[aPACKETMAXDATA] = {};
  if (link->receivePacket(address, match, &length, reply) != aErrNone || length != 6) return 0;
  return (uint32_t(reply[2]) << 24) | (uint32_t(reply[3]) << 16) | (uint32_t(reply[4]) << 8) | reply[5];
}

// Stops at the first failing query and returns it, so info may be left partly filled; module and
// router addresses overwrite those taken from discovery.
aErr Updater::_get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t packed = 0;
  aErr err = system.getVersion(&packed);
  if (err != aErrNone) return err;
  info.version_major = static_cast<uint8_t>(aVersion_ParseMajor(packed));
  info.version_minor = static_cast<uint8_t>(aVersion_ParseMinor(packed));
  info.version_patch = aVersion_ParsePatch(packed);
  uint8_t address = 0;
  if ((err = system.getModule(&address)) != aErrNone) return err;
  info.spec.module = address;
  if ((err = system.getRouter(&address)) != aErrNone) return err;
  info.spec.router = address;
  return aErrNone;
}

aErr Updater::_get_device_name(Module& module, DeviceInfo& info) {
  // Older firmware has no stored name.
  if (!aVersion_IsAtLeastCompare(info.version_major, info.version_minor,
                                 static_cast<uint8_t>(info.version_patch & 0xFF), 2, 10, 4)) {
    return aErrNone;
  }
  SystemClass system;
  system.init(&module, 0);
  uint8_t name[kNameCapacity] = {};
  uint64_t length = 0;
  aErr err = system.getName(name, sizeof name, &length);
  if (err == aErrNone) {
    // The name may carry its terminator; the text ends there.
    size_t used = static_cast<size_t>(length < sizeof name ? length : sizeof name);
    info.device_name.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), used));
  }
  return err;
}

// Returning true keeps enumeration going, so every spec found is collected; null input is skipped.
bool Updater::_discovered_device(const linkSpec* spec, bool* accepted, void* ref) {
  if (spec == nullptr || ref == nullptr) return true;
  DeviceInfo info;
  info.spec = *spec;
  static_cast<std::vector<DeviceInfo>*>(ref)->push_back(info);
  if (accepted) *accepted = true;
  return true;
}

// Returns false to stop enumeration at the first spec with the wanted serial; accepted is set even
// for null input.
bool Updater::_discovered_link(const linkSpec* spec, bool* accepted, void* ref) {
  if (accepted) *accepted = true;
  if (spec == nullptr || ref == nullptr) return true;
  WantedLink* wanted = static_cast<WantedLink*>(ref);
  if (spec->serialNumber != wanted->serial) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
           static_cast<int>(spec->type));
  wanted->found = spec->type;
  return false;
}

// USB is searched first, and TCP/IP only when USB did not find the serial; linkTypeUnset means
// neither did.
linkType Updater::_discover_link_type(uint32_t serial) {
  WantedLink wanted{serial, linkTypeUnset};
  aDiscovery_EnumerateModules(linkTypeUSB, _discovered_link, &wanted, aDISCOVERY_ANY_INTERFACE);
  if (wanted.found == linkTypeUnset) {
    aDiscovery_EnumerateModules(linkTypeTCPIP, _discovered_link, &wanted, aDISCOVERY_ANY_INTERFACE);
  }
  return wanted.found;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> found;
  std::vector<linkType> types;
  // Unset asks for both link types, USB first, so USB devices come first in the result.
  if (type == linkTypeUnset) {
    types = {linkTypeUSB, linkTypeTCPIP};
  } else {
    types = {type};
  }
  for (linkType each : types) {
    aDiscovery_EnumerateModules(each, _discovered_device, &found, aDISCOVERY_ANY_INTERFACE);
  }

  // Each device gets its own connection. info.error keeps the first failing step, and the name is
  // read only after a good version, since it depends on it. A device whose network setting could
  // not be changed stays listed without an error set.
  for (DeviceInfo& info : found) {
    info.model_name = aDefs_GetModelName(info.spec.model);
    Module module(2, 0);
    if (_disableNexo(module, display) != aErrNone) continue;
    info.error = module.connectFromSpec(info.spec);
    if (info.error == aErrNone) {
      info.build = _get_build_number(module);
      info.error = _get_version(module, info);
      if (info.error == aErrNone) info.error = _get_device_name(module, info);
    }
    module.disconnect();
  }
  return found;
}
