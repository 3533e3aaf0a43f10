#include "FailureHints.h"

#include <cstdio>

namespace FailureHints {

namespace {
std::string _hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}
}  // namespace

std::string DeviceNotFound(uint32_t serial) {
  return "Device " + _hex(serial) +
         " was not found: check its cable and power; updater -D lists the devices that can be reached";
}

std::string DeviceInUse(uint32_t serial) {
  return "Device " + _hex(serial) +
         " is there but in use: close the other program that has it open (another updater or Telmorix "
         "application), then try again";
}

std::string NoStoredBuild(uint32_t serial) {
  return "No build of this device is stored: download the latest and update with updater -G -U -d " + _hex(serial);
}

std::string BuildNotStored(uint32_t serial, uint32_t build) {
  return "Build " + std::to_string(build) + " is not stored: download it and update with updater -G -U -d " +
         _hex(serial) + " -b " + std::to_string(build);
}

std::string NoSuchFile(const std::string& path) {
  return "No such file: " + path + "; give the path of a BIRD firmware file with -f";
}

std::string NotFirmware(const std::string& path) {
  return path + " is not a BIRD firmware file; use a file that updater -G stored or that Telmorix sent";
}

std::string NoSuchPort(const std::string& port) {
  return "No such serial port: " + port +
         "; give the port the device is on with -s (ls /dev/serial/by-id lists the connected ones)";
}

std::string LeftInLoader(uint32_t serial) {
  return "The device waits in its loader: run updater -U -d " + _hex(serial) + " again to finish the update";
}

bool Reported(const std::vector<std::string>& errors, const char* start) {
  const std::string prefix = start;
  for (const std::string& line : errors)
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

}  // namespace FailureHints
