#pragma once
// Runs a test program as the command of the virtual device
// (tools/virtual-device/vdev.py) with its USB links on the USB test double and
// its TCP/IP discovery answered on v0 (10.231.0.1) of a private network
// namespace, so that a test can find and reach the same simulated devices
// over USB and over TCP/IP in one process.
//
// Put this at file scope in the test:
//     static const bool kOnBed = VirtualDeviceBed::ensure(SOURCE_DIR, {R"({"serial": ...})", ...});
// Before main runs, the program enters a new network namespace (see
// NetNamespace.h) and re-executes itself under vdev.py, which starts the
// devices (one JSON object each, as for vdev's --device) and then the program
// with the test double's preload environment. Listing the tests does nothing.
// When the namespace cannot be made (not root) the program runs on without the
// bed: ensure() returns false and reason() says why, so tests can skip.
#include <cstdint>
#include <string>
#include <vector>

namespace VirtualDeviceBed {

bool ensure(const char* sourceDir, const std::vector<std::string>& devices);
// True inside the bed.
bool active();
// Why there is no bed.
std::string reason();
// One JSON request to vdev's control socket; the answer line, or "" on failure.
std::string control(const std::string& request);
// The TCP port of a device's TCP link (serial as "%08X"); 0 when it has none.
uint16_t tcpPort(const std::string& serial);

}  // namespace VirtualDeviceBed
