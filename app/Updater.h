#pragma once
// The one object through which the command line runs every operation. It
// holds the update server URL, the store directory and the console; each
// operation opens the store and talks to the server or the devices itself.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "aDefs.h"
#include "aError.h"
#include "aLinkSpec.h"

class UpdaterStore;
namespace Telmorix {
namespace Quorvelle {
class Module;
}  // namespace Quorvelle
}  // namespace Telmorix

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

// One firmware update with everything Update_Firmware takes, and where the
// device or its router was already found, so that no search is repeated.
struct UpdateRequest {
  uint32_t serial = 0;
  uint32_t build = 0;              // 0: chosen as Update_Firmware chooses it
  std::string bird_file;           // empty: the build from the store
  uint8_t module_address = 0;      // behind a router: the device's bus address (0: scan for it)
  uint32_t router_serial = 0;      // 0: a direct connection
  bool override = false;
  const linkSpec* device_spec = nullptr;  // direct: connect to this device without a search
  const linkSpec* router_spec = nullptr;  // through a router: the router, without a search
};

// What an update found out about its device, for reports of many devices.
struct UpdateOutcome {
  bool connected = false;
  linkType transport = linkTypeUnset;  // how the device (or its router) was reached
  uint8_t model = 0;                   // read when the Updater describes devices
  uint32_t build_before = 0;           // the device's build when connected (0: not known)
  uint32_t build_chosen = 0;           // the build sent (a file: its descriptor's; 0: not known)
  bool skipped = false;                // --if-newer: the device already ran the chosen build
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
  // After a failure that needed the update server: when the server cannot be
  // reached, says so and how to choose another.
  static void _hint_unreachable_server(UpdaterDisplayInterface& display, const std::string& server_url);
  // Right after a ping of server_url failed: says so, why, and what to do.
  static void _report_unreachable_server(UpdaterDisplayInterface& display, const std::string& server_url);
  // A store over store_path, or none after an ERROR naming caller.
  static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& store_path, const char* caller);

  // ---- Device discovery (Updater_Discover.cpp, Updater_NetworkScan.cpp) ----

  // The devices on USB, on TCP/IP, or (type 0) on both, USB first, each with
  // its build, version and name; per-device failures are kept in `error`.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The devices on the I2C network behind a router (type 0: the router's
  // transport is looked up). Ends early, with the devices found so far and an
  // ERROR, when the router stops answering.
  std::vector<DeviceInfo> Discover_BSNetwork_Devices(uint32_t router_serial, linkType type);

  // The scan behind a router module that is already connected from
  // router_spec: routing to the host on, every bus address but the router's
  // own probed, routing off again.
  static std::vector<DeviceInfo> _scan_router_network(Telmorix::Quorvelle::Module& router, const linkSpec& router_spec,
                                                      uint32_t router_serial, linkType type,
                                                      UpdaterDisplayInterface& display);

  // Makes the module's link a plain direct link: no sharing server, no
  // fallback to other transports. Reports and returns a failure.
  static aErr _disableNexo(Telmorix::Quorvelle::Module& module, UpdaterDisplayInterface& display);
  // The firmware build number, 0 on any failure.
  static uint32_t _get_build_number(Telmorix::Quorvelle::Module& module);
  // Version, module address and router address into info; the first failure.
  static aErr _get_version(Telmorix::Quorvelle::Module& module, DeviceInfo& info);
  // The stored device name (firmware 2.10.4 and later); the query's failure.
  static aErr _get_device_name(Telmorix::Quorvelle::Module& module, DeviceInfo& info);
  // The transport on which the device is found (USB first), 0 when none.
  static linkType _discover_link_type(uint32_t serial);
  // Enumeration callbacks: every device into a std::vector<DeviceInfo>; the
  // transport of the device whose serial number is wanted.
  static bool _discovered_device(const linkSpec* spec, bool* accepted, void* ref);
  static bool _discovered_link(const linkSpec* spec, bool* accepted, void* ref);

  // ---- Firmware update and recovery ----
  // Update_Firmware, load_bird, Get_Fingerprint and Recover_Firmware are
  // declared here by their own modules.

  // Firmware update (Updater_Update.cpp). build 0 lets the update choose the
  // build; an empty bird_file takes it from the store; module_address 0 finds
  // the device on a router's network; router_serial 0 connects directly;
  // override skips the check that the file fits the device.
  bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird_file, uint8_t module_address,
                       uint32_t router_serial, bool override);
  bool Update_Firmware(const UpdateRequest& request);
  // The BIRD file to use: bird_file when given, else BUILD.bird from the
  // device's store directory (downloaded first when download is set). May
  // throw std::runtime_error.
  BirdFile load_bird(const char* label, const std::string& bird_file, uint32_t serial, uint32_t build,
                     bool download);
  // Does the file fit the connected device: blocks, serial number and model.
  static bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file,
                                 Telmorix::Quorvelle::Module& module, uint32_t serial);
  // Sends the loader blocks and starts the loader.
  static aErr _transfer_loader(UpdaterDisplayInterface& display, Telmorix::Quorvelle::Module& module,
                               const BirdFile& file);
  // Sends the firmware blocks to the running loader and reboots the device.
  static aErr _transfer_firmware(UpdaterDisplayInterface& display, Telmorix::Quorvelle::Module& module,
                                 const BirdFile& file, bool indirect, bool uei_bytes);

  // Fingerprint and recovery (Updater_Fingerprint.cpp, Updater_Recover.cpp).
  // The serial number of a chip running the i.MX live loader when the
  // device's own is not known, and the store directory of the default image.
  static constexpr uint32_t RECOVERY_SERIAL = 0xBFFECCEB;
  static constexpr uint8_t CHIP_IMX = 1;
  static constexpr uint8_t CHIP_LPC = 2;

  // Identifies the chip on port: the LPC boot ROM's device ID, otherwise the
  // identifier of an i.MX live loader started through the ROM (restarted
  // afterwards when reset is set). Sets chip_kind.
  bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                       const std::string& bird_file, uint32_t baud, bool reset);
  // Writes the recovery build that the server names for the chip's
  // fingerprint (or bird_file) into the chip on port. override has no effect.
  bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                        const std::string& bird_file, bool override);

  static bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint);
  static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                                   uint32_t serial, const std::string& bird_file, Fingerprint& fingerprint,
                                   bool reset);
  // Writes the loader blocks into the i.MX chip's RAM through its boot ROM
  // ("USB": the ROM's HID device, else a serial port) and starts the loader.
  static aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& bird,
                                        const std::string& port);
  static bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& bird, uint32_t serial,
                                    bool uei_bytes);
  static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& bird,
                                    const std::string& port, uint32_t baud, const Fingerprint& fingerprint);

  const std::string server_url;
  const std::string store_path;
  UpdaterDisplayInterface& display;
  uint8_t chip_kind = 0;  // recovery chip family: 1 i.MX, 2 NXP LPC
  bool uei_bytes_load = false;
  // What the last successful Update_Firmware transferred: the BIRD file as
  // given, or BUILD.bird from the store (the "LATEST_TRANSFER" value).
  std::string last_transfer;
  // Set when an Update_Firmware started the device's loader and then failed:
  // the device waits in its loader, and another update finishes the job.
  bool left_in_loader = false;
  // A device that already runs the chosen build, or a newer one, is left as
  // it is (and the update succeeds).
  bool if_newer = false;
  // Each update reads its device's model and build into last_update.
  bool describe_devices = false;
  UpdateOutcome last_update;
};

// Console output of -B and -L: the builds, newest version first.
void _display_builds(UpdaterDisplayInterface& display, const Updater::BuildList& builds, uint32_t serial);
// Console output of -D: the devices found on the transport searched.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list, linkType type);
// Console output of -J.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
// Console output of -N: the four fingerprint words in order.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
