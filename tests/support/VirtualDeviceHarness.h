#pragma once
// Runs a test program as the child of the virtual device
// (tools/virtual-device/vdev.py --usb), so that the devices it simulates are
// reachable over TCP, their serial pseudo-terminals and the emulated USB bus
// at once. Put this at file scope in the test:
//     static const bool kUnderVirtualDevice =
//         VirtualDeviceHarness::ensure(SOURCE_DIR, {R"({"serial": "40F5849A", ...})"});
// Before main runs, the program re-executes itself under vdev with those
// devices (one JSON object each) unless it already runs there or only lists
// its tests. Tests then find the links and set faults through vdev's control
// socket.
//
// With privateNetwork, the program first enters a new network namespace (see
// NetNamespace.h) and vdev answers TCP/IP discovery on its veth address, so
// that the same devices are found over USB and over TCP/IP in one process.
// When no namespace can be made (not root), ensure() returns false and
// reason() says why, so that tests can skip.
#include <cstdint>
#include <string>
#include <vector>

namespace VirtualDeviceHarness {

bool ensure(const char* sourceDir, const std::vector<std::string>& devices, bool privateNetwork = false);
// True inside the harness (vdev's control socket and the USB test bed are known).
bool active();
// Why the program does not run under the harness.
std::string reason();
// One JSON request to the control socket; the answer line, empty on failure.
std::string control(const std::string& request);
// True when the answer to a control request says "ok".
bool ok(const std::string& answer);
// The device's current TCP port and pseudo-terminal path (serial as "%08X");
// 0 / empty when it has no such link.
uint16_t tcpPort(const std::string& serial);
std::string ptyPath(const std::string& serial);
// A counter of the device's heartbeat record ("sent", "answered", "wrong",
// "missed"); -1 when it cannot be read.
int heartbeats(const std::string& serial, const std::string& which);

}  // namespace VirtualDeviceHarness
