// Entry point: parses the command line and runs one command.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BuildPath.h"
#include "CLI_Display.h"
#include "CommandLine.h"
#include "Log.h"
#include "Parameters.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"
#include "aHints.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

// The updater directory below -i, or below the home directory's ".telmorix".
bool _prepare_store_dir(CLI_Display& display, Parameters& params) {
  if (params.store_dir.empty()) {
    char home[HOME_DIR_CAPACITY] = "";
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    // Without a home directory the store would land in the file system root.
    if (err == aErrNone && home[0] == '\0') err = aErrNotFound;
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      display.message(UpdaterDisplayInterface::ERROR, "No home directory found; give the store directory with -i");
      return false;
    }
    params.store_dir = BuildPath(home, ".telmorix", nullptr);
  }
  params.store_dir = BuildPath(params.store_dir.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(params.store_dir.c_str(), 0755) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not find updater directory at %s", params.store_dir.c_str());
    display.message(UpdaterDisplayInterface::ERROR, "%s", aHINT_STORE);
    return false;
  }
  return true;
}

// -N: a failure is reported and the run goes on.
int _fingerprint_step(CLI_Display& display, Updater& updater, const Parameters& params) {
  Fingerprint fingerprint;
  if (updater.Get_Fingerprint(fingerprint, params.serial_port, Updater::RECOVERY_SERIAL, params.bird_file,
                              params.baud_rate, true)) {
    _display_fingerprint(display, fingerprint);
    return EXIT_OK;
  }
  display.message(UpdaterDisplayInterface::ERROR, "Got no response from chip");
  return EXIT_FAILED;
}

// The download's stored build number, 0 when nothing was stored.
uint32_t _download_firmware(Updater& updater, const Parameters& params) {
  return updater.Download_Firmware(params.serial_number, params.build, params.override, false);
}

// -G: the downloaded build replaces the requested one, so a -U in the same
// run transfers exactly that build.
int _download_step(CLI_Display& display, Updater& updater, Parameters& params) {
  display.message(UpdaterDisplayInterface::INFO, "Retrieving firmware for device with serial number %08X",
                  params.serial_number);
  if (params.build.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "No build specified");
    display.message(UpdaterDisplayInterface::INFO, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Retrieving firmware build %s", params.build.c_str());
  }
  uint32_t stored = _download_firmware(updater, params);
  if (stored == 0) return EXIT_FAILED;
  params.build = std::to_string(stored);
  return EXIT_OK;
}

// Discovery exits 0 whatever it finds.
int _discover(CLI_Display& display, Updater& updater, const Parameters& params) {
  linkType transport = linkTypeUnset;
  if (params.transport_given && params.transport != linkTypeRecover) transport = params.transport;
  if (params.router_serial != 0) {
    display.message(UpdaterDisplayInterface::INFO, "Searching for Quorvelle Network devices connected to %08X",
                    params.router_serial);
    _display_device_list(display, updater.Discover_BSNetwork_Devices(params.router_serial, transport), transport);
    return EXIT_OK;
  }
  display.message(UpdaterDisplayInterface::INFO, "Searching for Quorvelle devices");
  // Without a transport the search runs over USB and the list is shown as USB.
  if (transport == linkTypeUnset) transport = linkTypeUSB;
  _display_device_list(display, updater.Discover_Devices(transport), transport);
  return EXIT_OK;
}

// The build text as a number; empty (or not a number) means the latest.
uint32_t _build_number(const std::string& build) {
  if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(build.c_str(), nullptr, 10));
}

int _update(CLI_Display& display, Updater& updater, const Parameters& params) {
  const uint32_t build = _build_number(params.build);
  updater.Set_UEIBytes_Load(params.uei_bytes_load);
  // Recovery may run without a serial number: the chip is reached by its port.
  if (params.transport == linkTypeRecover) {
    if (params.serial_port.empty()) {
      display.message(UpdaterDisplayInterface::ERROR, "Must specify the serial port used for connecting");
      return EXIT_FAILED;
    }
    return updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_number,
                                    params.bird_file, params.override)
               ? EXIT_OK
               : EXIT_FAILED;
  }
  if (params.serial_number == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Must specify the specific device to be updated");
    return EXIT_FAILED;
  }
  const bool updated = updater.Update_Firmware(params.serial_number, build, params.bird_file, params.module_address,
                                               params.router_serial, params.override);
  return updated ? EXIT_OK : EXIT_FAILED;
}

// -B, -L and -J need a device; they exit 0 whatever they find.
bool _listing_device_given(CLI_Display& display, const Parameters& params, const char* command_name) {
  if (params.serial_number != 0) return true;
  display.message(UpdaterDisplayInterface::ERROR, "Error must supply a serial number for the %s command",
                  command_name);
  _display_usage(false, false);
  return false;
}

int _list_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_listing_device_given(display, params, "List Builds")) return EXIT_FAILED;
  _display_builds(display, updater.Get_BuildList(params.serial_number), params.serial_number);
  return EXIT_OK;
}

int _list_local_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_listing_device_given(display, params, "List Local Builds")) return EXIT_FAILED;
  _display_builds(display, updater.Get_BuildListLocal(params.serial_number), params.serial_number);
  return EXIT_OK;
}

int _get_jwt(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_listing_device_given(display, params, "Get JWT")) return EXIT_FAILED;
  _display_jwt(display, updater.Get_JWT(params.serial_number));
  return EXIT_OK;
}

int _run(CLI_Display& display, Parameters& params) {
  if (!_prepare_store_dir(display, params)) return EXIT_FAILED;
  Updater updater(params.server_url.c_str(), params.store_dir.c_str(), display);

  int status = EXIT_OK;
  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    if (params.serial_port.empty()) {
      display.message(UpdaterDisplayInterface::ERROR, "Must specify the serial port used for connecting");
      return EXIT_FAILED;
    }
    status = _fingerprint_step(display, updater, params);
  }

  if (params.commands.IsSet(CMD_GET)) {
    if (params.serial_number == 0) {
      display.message(UpdaterDisplayInterface::ERROR, "-G must specify a specific device via -d");
      display.message(UpdaterDisplayInterface::ERROR, "--help for usage information");
      return EXIT_FAILED;
    }
    status = _download_step(display, updater, params);
  }

  if (params.commands.IsSet(CMD_DISCOVER)) return _discover(display, updater, params);
  if (params.commands.IsSet(CMD_UPDATE)) return _update(display, updater, params);
  if (params.commands.IsSet(CMD_LIST_BUILDS)) return _list_builds(display, updater, params);
  if (params.commands.IsSet(CMD_LIST_LOCAL)) return _list_local_builds(display, updater, params);
  if (params.commands.IsSet(CMD_JWT)) return _get_jwt(display, updater, params);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // An output that goes away (a pager or grep -m1 that quits) must never end
  // a run half-way through a firmware transfer: failed writes are ignored.
  signal(SIGPIPE, SIG_IGN);
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);

  if (_get_params(display, argc, argv, params) != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    _release_params(params);
    return EXIT_FAILED;
  }

  _display_app_version(display);

  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(ANY_COMMAND_MASK)) {
    _display_copyright(display);
    _display_usage(params.debug_mask_given, params.help);
    _release_params(params);
    return EXIT_OK;
  }

  int status = _run(display, params);
  _release_params(params);
  return status;
}
