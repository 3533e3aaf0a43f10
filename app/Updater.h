#pragma once
// The one object through which the command line runs every operation. It
// holds the update server URL, the store directory and the console; each
// operation opens the store and talks to the server or the devices itself.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"
#include "aDefs.h"
#include "aError.h"
#include "aLinkSpec.h"

class UpdaterStore;

// One discovered device, kept by value.
struct DeviceInfo {
  linkSpec spec{};
  uint16_t bus_address = 0;  // address on a router's I2C network (network scan only)
  uint32_t build = 0;        // 0 when the build query failed
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  uint32_t version_patch = 0;
  std::string model_name;
  std::string device_name;   // empty before firmware 2.10.4 or when the query failed
  aErr error = aErrNone;     // result of the first query that failed
};

// A chip's identity in its boot ROM, in the order the chip returns the words.
struct Fingerprint {
  uint32_t words[4] = {0, 0, 0, 0};
};

class Updater {
 public:
  // Build number text -> version text.
  using BuildList = std::map<std::string, std::string>;

  Updater(const char* server_url, const char* store_path, UpdaterDisplayInterface& display);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void Set_UEIBytes_Load(bool on) { uei_bytes_load = on; }

  // ---- Download and build lists (Updater_Download.cpp) ----

  // Fetches one build (empty text: the server's latest) and stores it as
  // BUILD.bird with a download record. The stored build number, 0 on failure.
  uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool no_cal);
  // The server's builds for the device; empty on failure.
  BuildList Get_BuildList(uint32_t serial);
  // The builds in the device's store directory with their descriptor versions.
  BuildList Get_BuildListLocal(uint32_t serial);
  // The device's feature token; empty on failure.
  std::string Get_JWT(uint32_t serial);

  // True when the server lists build for the device.
  static bool _valid_build(uint32_t serial, uint32_t build, const std::string& server_url);
  // A store over store_path, or none after an ERROR naming caller.
  static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& store_path, const char* caller);

  // ---- Device discovery ----
  // Discover_Devices, Discover_BSNetwork_Devices and their helpers
  // (_disableNexo, _get_build_number, _get_version, _get_device_name,
  // _discover_link_type, _discovered_device, _discovered_link) are declared
  // here by the discovery module (Updater_Discover.cpp).

  // ---- Firmware update and recovery ----
  // Update_Firmware, load_bird, Get_Fingerprint and Recover_Firmware are
  // declared here by their own modules.

  const std::string server_url;
  const std::string store_path;
  UpdaterDisplayInterface& display;
  uint8_t chip_kind = 0;  // recovery chip family: 1 i.MX, 2 NXP LPC
  bool uei_bytes_load = false;
};

// Console output of -B and -L: the builds, newest version first.
void _display_builds(UpdaterDisplayInterface& display, const Updater::BuildList& builds, uint32_t serial);
// Console output of -J.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
