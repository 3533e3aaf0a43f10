#pragma once
// What to do after the failures users meet most, one line each, shown right
// after the error that an operation reported. main chooses them from what the
// failed run tells (the error lines, the files and ports named on the command
// line, whether the device can be found).
#include <cstdint>
#include <string>
#include <vector>

#include "HTTPRequest.h"

namespace FailureHints {

// The device could not be reached: not there at all, or there but held open.
std::string DeviceNotFound(uint32_t serial);
std::string DeviceInUse(uint32_t serial);
// No build to transfer: nothing stored for the device, or not the one asked for.
std::string NoStoredBuild(uint32_t serial);
std::string BuildNotStored(uint32_t serial, uint32_t build);
// -f names no file, or a file that is not firmware.
std::string NoSuchFile(const std::string& path);
std::string NotFirmware(const std::string& path);
// -s names no serial port.
std::string NoSuchPort(const std::string& port);
// The update failed after the device's loader had started.
std::string LeftInLoader(uint32_t serial);

// The update server at url (as -u gave it) gave no usable answer: what went
// wrong and what to do. Empty when nothing is known beyond the failure.
std::string ServerProblem(const std::string& url, const HTTPProblem& problem);
// Writing at path in the store failed with error_number (an errno value): a
// full disk or quota, an I/O error and a read-only file system each get their
// own remedy, EACCES and EPERM the permission hint. Empty for other errors.
std::string StoreProblem(const std::string& path, int error_number);

// True when one of the lines begins with `start`.
bool Reported(const std::vector<std::string>& errors, const char* start);

}  // namespace FailureHints
