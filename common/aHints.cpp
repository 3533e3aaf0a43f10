/*
 * Builds advice texts for the permission problems of USB devices, device nodes and serial ports,
 * and logs each kind once per process through Log::log with package 0. aHint_CheckUSBAccess
 * searches sysfs for an attached device with the given vendor and product id and gives the USB
 * hint when its /dev/bus/usb node may not be read and written. The USB and node hints share one
 * flag, so whichever comes first silences the other.
 */
#include "aHints.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Log.h"

const char* const aHINT_SERVER =
    "Check the network connection, or choose the update server with -u <host:port>, --http or --https";
const char* const aHINT_STORE =
    "Make the store directory writable for your user, or choose another base directory with -i <directory>";

namespace {

constexpr const char* kDialout = "dialout";

std::atomic<bool> sUSBHintShown{false};
std::atomic<bool> sSerialHintShown{false};

// exchange returns the old value, so only the first caller sees true, even when several threads
// call at once.
bool _first(std::atomic<bool>& shown) { return !shown.exchange(true); }

// One sysfs attribute of a USB device, as text without the newline.
std::string _attribute(const std::string& device, const char* name) {
  // A missing or unreadable attribute gives an empty string.
  std::ifstream in("/sys/bus/usb/devices/" + device + "/" + name);
  std::string value;
  std::getline(in, value);
  return value;
}

// The ids are parsed as hexadecimal, so "1d6b" becomes 0x1D6B; text that does not parse gives 0.
unsigned long _hex(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 16); }

// The remedy for every USB device the user may not open.
const char* const kUdevRemedy =
    "Install the udev rule 60-quorvelle.rules that comes with the updater (copy it into /etc/udev/rules.d "
    "if your system does not read it where it was installed), reload the rules with\n"
    "  sudo udevadm control --reload-rules && sudo udevadm trigger\n"
    "and plug the device in again.\n";

}  // namespace

std::string aHint_USBText(uint16_t vendor, uint16_t product, uint8_t bus, uint8_t address) {
  char text[128];
  // Text longer than 128 bytes is cut short by snprintf.
  std::snprintf(text, sizeof text, "No permission to open USB device %04X:%04X (/dev/bus/usb/%03u/%03u).\n", vendor,
                product, bus, address);
  return text + std::string(kUdevRemedy);
}

std::string aHint_NodeText(const char* node) {
  return "No permission to open " + std::string(node ? node : "") + ".\n" + kUdevRemedy;
}

std::string aHint_SerialText(const char* port) {
  std::string group = kDialout;
  struct stat st;
  if (port && stat(port, &st) == 0) {
    // A root-owned port is no group's to join; dialout is the usual one.
    const struct group* owner = getgrgid(st.st_gid);
    // A port that belongs to gid 0, or whose group cannot be looked up, keeps the dialout advice.
    if (owner && owner->gr_gid != 0) group = owner->gr_name;
  }
  std::string text = "No permission to open serial port " + std::string(port ? port : "") + ".\n";
  text += "Serial ports belong to the " + std::string(kDialout) + " group";
  // For a port owned by the group uucp, for example, the text adds "(this one to the group uucp)",
  // and usermod names uucp.
  if (group != kDialout) text += " (this one to the group " + group + ")";
  text += ": add your user with\n  sudo usermod -aG " + group + " $USER\nand log in again.\n";
  return text;
}

void aHint_USBAccessDenied(uint16_t vendor, uint16_t product, uint8_t bus, uint8_t address) {
  if (_first(sUSBHintShown)) Log::log(0, "%s", aHint_USBText(vendor, product, bus, address).c_str());
}

void aHint_NodeAccessDenied(const char* node) {
  // This uses the USB flag, not a flag of its own.
  if (_first(sUSBHintShown)) Log::log(0, "%s", aHint_NodeText(node).c_str());
}

void aHint_SerialAccessDenied(const char* port) {
  if (_first(sSerialHintShown)) Log::log(0, "%s", aHint_SerialText(port).c_str());
}

void aHint_CheckUSBAccess(uint16_t vendor, uint16_t product) {
  DIR* dir = opendir("/sys/bus/usb/devices");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string device = entry->d_name;
    // Entries with a leading dot are skipped; entries that have no idVendor, such as interface
    // directories, are skipped below.
    if (device[0] == '.') continue;
    const std::string idVendor = _attribute(device, "idVendor");
    if (idVendor.empty() || _hex(idVendor) != vendor || _hex(_attribute(device, "idProduct")) != product) continue;
    const unsigned long bus = std::strtoul(_attribute(device, "busnum").c_str(), nullptr, 10);
    const unsigned long address = std::strtoul(_attribute(device, "devnum").c_str(), nullptr, 10);
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", bus, address);
    // Only a refusal (EACCES) counts; a missing node or any other error passes silently, and the
    // search stops at the first refused device.
    if (access(node, R_OK | W_OK) != 0 && errno == EACCES) {
      aHint_USBAccessDenied(vendor, product, static_cast<uint8_t>(bus), static_cast<uint8_t>(address));
      break;
    }
  }
  closedir(dir);
}
