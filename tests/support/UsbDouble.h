#pragma once
// Access to the USB test double (tools/usb-double) from C++ tests.
//
// A test program that talks to emulated USB devices must run under the
// harness. Put this at file scope in the test:
//     static const bool kUnderUsbDouble = UsbDouble::ensureHarness(SOURCE_DIR);
// Before main runs, the program re-executes itself under the harness (with a
// control socket) unless it already runs there or only lists its tests.
// Tests then add devices and faults with UsbDouble::command("add name=a,...").
#include <string>
#include <vector>

namespace UsbDouble {

bool ensureHarness(const char* sourceDir);
// True inside the harness (the control socket is known).
bool active();
// Sends one control line; returns the text after "ok", or "err ..." on failure.
std::string command(const std::string& line);
// One list of integers from a device's transfer record ("out", "in", "node_out",
// "node_in", "clear_halt") or a single counter ("opens", "connects") as a list of one.
std::vector<int> record(const std::string& device, const std::string& key);

}  // namespace UsbDouble
