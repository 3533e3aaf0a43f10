// Console table of the discover command.
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "PrintableText.h"
#include "Updater.h"

namespace {

// Heading word for the transport; every type other than USB and TCPIP, the serial one included,
// reads "Unknown".
const char* _transport_name(linkType type) {
  switch (type) {
    case linkTypeUSB:
      return "USB";
    case linkTypeTCPIP:
      return "TCPIP";
    default:
      return "Unknown";
  }
}

// Prints one row under the headings of _display_device_list. A TCPIP device always gets the full
// row with its address, whatever its error; any other device with an error gets only its serial
// number and the in-use message.
void _display_device(UpdaterDisplayInterface& display, const DeviceInfo& info) {
  const linkSpec& spec = info.spec;
  // The name is whatever the device holds: control characters are escaped.
  const std::string name = PrintableText(info.device_name);
  const char* model = aDefs_GetModelName(spec.model);
  if (spec.type == linkTypeTCPIP) {
    // The address is kept in network order: its bytes lie in dotted order.
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&spec.address);
    char address[24];
    snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
    // Field widths here follow the column headings printed by _display_device_list.
    display.message(UpdaterDisplayInterface::INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                    spec.serialNumber, spec.module, spec.router, model, info.version_major, info.version_minor,
                    info.version_patch, info.build, address, name.c_str());
  } else if (info.error != aErrNone) {
    display.message(UpdaterDisplayInterface::INFO,
                    "    %08X  [Error (%d): Device in use. Close all other Telmorix associated applications.]",
                    spec.serialNumber, static_cast<int>(info.error));
  } else {
    display.message(UpdaterDisplayInterface::INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                    spec.serialNumber, spec.module, spec.router, model, info.version_major, info.version_minor,
                    info.version_patch, info.build, name.c_str());
  }
}

}  // namespace

// Prints the transport heading, then either the empty-list line or the column headings and one row
// per device, in list order.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, linkType type) {
  display.message(UpdaterDisplayInterface::INFO, "Discovered Devices: (%s)", _transport_name(type));
  if (list.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "    No devices found.");
    return;
  }
  // Only USB gets the headings without the address column; every other type, unknown ones
  // included, gets the address column that TCPIP rows fill.
  if (type == linkTypeUSB) {
    display.message(UpdaterDisplayInterface::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  } else {
    display.message(UpdaterDisplayInterface::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                    "Device Name");
  }
  for (const DeviceInfo& info : list) _display_device(display, info);
}
