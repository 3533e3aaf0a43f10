// Entry point: parses the command line and runs one command.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BatchUpdate.h"
#include "BuildPath.h"
#include "CLI_Display.h"
#include "CommandLine.h"
#include "FailureHints.h"
#include "JsonOutput.h"
#include "Log.h"
#include "Parameters.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "Usage.h"
#include "aDirectory.h"
#include "aHints.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

using JsonOutput::Document;

// With --json, every step adds its results here; main prints it at the end.
// Without, it stays unused and the console tables are shown instead.
struct Run {
  CLI_Display& display;
  Parameters& params;
  Document report;

  bool json() const { return params.json; }
};

std::string _serial_text(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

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
  errno = 0;
  if (aDirectory_Ensure(params.store_dir.c_str(), 0755) != aErrNone) {
    const int error_number = errno;  // of the mkdir that failed: a full or read-only disk is no permission problem
    display.message(UpdaterDisplayInterface::ERROR, "Could not find updater directory at %s", params.store_dir.c_str());
    const std::string hint = FailureHints::StoreProblem(params.store_dir, error_number);
    display.message(UpdaterDisplayInterface::ERROR, "%s", hint.empty() ? aHINT_STORE : hint.c_str());
    return false;
  }
  return true;
}

void _hint(CLI_Display& display, const std::string& text) {
  if (!text.empty()) display.message(UpdaterDisplayInterface::ERROR, "%s", text.c_str());
}

// A serial port that is not there explains a silent chip ("USB" names the
// boot ROM's USB device, which is no file).
void _hint_serial_port(CLI_Display& display, const std::string& port) {
  if (port != "USB" && access(port.c_str(), F_OK) != 0) _hint(display, FailureHints::NoSuchPort(port));
}

// A -f file that is missing, or that is no firmware.
std::string _bird_file_hint(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return FailureHints::NoSuchFile(path);
  if (access(path.c_str(), R_OK) == 0 && !BirdFile::VerifyFile(path)) return FailureHints::NotFirmware(path);
  return std::string();
}

// What to do after a failed update, chosen from what the run reported.
void _hint_update_failure(Run& run, Updater& updater, uint32_t build) {
  using namespace FailureHints;
  const Parameters& params = run.params;
  const std::vector<std::string> errors = run.display.errors();
  if (updater.left_in_loader) {
    _hint(run.display, LeftInLoader(params.serial_number));
  } else if (Reported(errors, "Failed to connect to link module [") ||
             Reported(errors, "Failed to connect to module [")) {
    const uint32_t serial =
        Reported(errors, "Failed to connect to link module [") ? params.router_serial : params.serial_number;
    // Found but not opened: another program holds it.
    const bool present = Updater::_discover_link_type(serial) != linkTypeUnset;
    _hint(run.display, present ? DeviceInUse(serial) : DeviceNotFound(serial));
  } else if (Reported(errors, "Could not find valid build for this device.")) {
    _hint(run.display, NoStoredBuild(params.serial_number));
  } else if (Reported(errors, "Failed to load bird file")) {
    _hint(run.display, params.bird_file.empty() ? BuildNotStored(params.serial_number, build)
                                                : _bird_file_hint(params.bird_file));
  }
}

// -N: a failure is reported and the run goes on.
int _fingerprint_step(Run& run, Updater& updater) {
  const Parameters& params = run.params;
  Fingerprint fingerprint;
  bool ok;
  {
    DisplayActivity activity(run.display, "Reading the chip's fingerprint");
    ok = updater.Get_Fingerprint(fingerprint, params.serial_port, Updater::RECOVERY_SERIAL, params.bird_file,
                                 params.baud_rate, true);
  }
  if (run.json()) {
    Document step;
    step["port"] = params.serial_port;
    step["fingerprint"] = ok ? JsonOutput::FingerprintWords(fingerprint) : Document(nullptr);
    step["result"] = ok ? "ok" : "error";
    run.report["fingerprint"] = step;
  }
  if (ok) {
    if (!run.json()) _display_fingerprint(run.display, fingerprint);
    return EXIT_OK;
  }
  run.display.message(UpdaterDisplayInterface::ERROR, "Got no response from chip");
  _hint_serial_port(run.display, params.serial_port);
  return EXIT_FAILED;
}

// The download's stored build number, 0 when nothing was stored.
uint32_t _download_firmware(Updater& updater, const Parameters& params) {
  return updater.Download_Firmware(params.serial_number, params.build, params.override, false);
}

// -G: the downloaded build replaces the requested one, so a -U in the same
// run transfers exactly that build.
int _download_step(Run& run, Updater& updater) {
  CLI_Display& display = run.display;
  Parameters& params = run.params;
  display.message(UpdaterDisplayInterface::INFO, "Retrieving firmware for device with serial number %08X",
                  params.serial_number);
  if (params.build.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "No build specified");
    display.message(UpdaterDisplayInterface::INFO, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Retrieving firmware build %s", params.build.c_str());
  }
  uint32_t stored;
  {
    DisplayActivity activity(display, "Asking the update server");
    stored = _download_firmware(updater, params);
  }
  if (run.json()) {
    Document step;
    step["serial"] = _serial_text(params.serial_number);
    step["build"] = stored != 0 ? Document(stored) : Document(nullptr);
    step["result"] = stored != 0 ? "ok" : "error";
    run.report["download"] = step;
  }
  if (stored == 0) return EXIT_FAILED;
  params.build = std::to_string(stored);
  return EXIT_OK;
}

void _show_devices(Run& run, const std::vector<DeviceInfo>& list, linkType transport) {
  if (!run.json()) {
    _display_device_list(run.display, list, transport);
    return;
  }
  run.report["transport"] = JsonOutput::Transport(transport);
  run.report["router_serial"] = JsonOutput::Serial(run.params.router_serial);
  run.report["devices"] = JsonOutput::Devices(list);
}

// Discovery exits 0 whatever it finds.
int _discover(Run& run, Updater& updater) {
  CLI_Display& display = run.display;
  const Parameters& params = run.params;
  run.report["command"] = "discover";
  linkType transport = linkTypeUnset;
  if (params.transport_given && params.transport != linkTypeRecover) transport = params.transport;
  if (params.router_serial != 0) {
    display.message(UpdaterDisplayInterface::INFO, "Searching for Quorvelle Network devices connected to %08X",
                    params.router_serial);
    std::vector<DeviceInfo> list;
    {
      DisplayActivity activity(display, "Scanning the router's device network");
      list = updater.Discover_BSNetwork_Devices(params.router_serial, transport);
    }
    _show_devices(run, list, transport);
    return EXIT_OK;
  }
  display.message(UpdaterDisplayInterface::INFO, "Searching for Quorvelle devices");
  // Without a transport the search runs over USB and the list is shown as USB.
  if (transport == linkTypeUnset) transport = linkTypeUSB;
  std::vector<DeviceInfo> list;
  {
    DisplayActivity activity(display, "Searching");
    list = updater.Discover_Devices(transport);
  }
  _show_devices(run, list, transport);
  return EXIT_OK;
}

// The build text as a number; empty (or not a number) means the latest.
uint32_t _build_number(const std::string& build) {
  if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(build.c_str(), nullptr, 10));
}

int _update(Run& run, Updater& updater) {
  CLI_Display& display = run.display;
  const Parameters& params = run.params;
  const uint32_t build = _build_number(params.build);
  run.report["command"] = params.transport == linkTypeRecover ? "recover" : "update";
  run.report["serial"] = JsonOutput::Serial(params.serial_number);
  if (params.transport == linkTypeRecover) run.report["port"] = params.serial_port;
  run.report["file"] = params.bird_file.empty() ? Document(nullptr) : Document(params.bird_file);
  run.report["build"] = build != 0 ? Document(build) : Document(nullptr);
  updater.Set_UEIBytes_Load(params.uei_bytes_load);
  updater.if_newer = params.if_newer;
  // Recovery may run without a serial number: the chip is reached by its port.
  if (params.transport == linkTypeRecover) {
    if (params.serial_port.empty()) {
      display.message(UpdaterDisplayInterface::ERROR, "Must specify the serial port used for connecting");
      return EXIT_FAILED;
    }
    bool recovered;
    {
      DisplayActivity activity(display, "Recovering");
      recovered = updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_number,
                                           params.bird_file, params.override);
    }
    if (recovered) return EXIT_OK;
    const std::vector<std::string> errors = display.errors();
    if (FailureHints::Reported(errors, "Could not get Device Identifier")) _hint_serial_port(display, params.serial_port);
    if (FailureHints::Reported(errors, "Failed to load bird file") && !params.bird_file.empty())
      _hint(display, _bird_file_hint(params.bird_file));
    return EXIT_FAILED;
  }
  if (params.serial_number == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Must specify the specific device to be updated");
    return EXIT_FAILED;
  }
  bool updated;
  {
    DisplayActivity activity(display, "Updating");
    updated = updater.Update_Firmware(params.serial_number, build, params.bird_file, params.module_address,
                                      params.router_serial, params.override);
  }
  if (!updated) _hint_update_failure(run, updater, build);
  if (updated && !updater.last_transfer.empty()) {
    run.report["transferred"] = updater.last_transfer;
    if (params.bird_file.empty()) run.report["build"] = _build_number(updater.last_transfer.substr(
                                      0, updater.last_transfer.find(".bird")));
  }
  return updated ? EXIT_OK : EXIT_FAILED;
}

// -B, -L and -J need a device; they exit 0 whatever they find.
bool _listing_device_given(Run& run, const char* command, const char* command_name) {
  run.report["command"] = command;
  run.report["serial"] = JsonOutput::Serial(run.params.serial_number);
  if (run.params.serial_number != 0) return true;
  run.display.message(UpdaterDisplayInterface::ERROR, "Error must supply a serial number for the %s command",
                      command_name);
  _display_usage(false, false);
  return false;
}

void _show_builds(Run& run, const Updater::BuildList& builds) {
  if (run.json()) run.report["builds"] = JsonOutput::Builds(builds);
  else _display_builds(run.display, builds, run.params.serial_number);
}

int _list_builds(Run& run, Updater& updater) {
  if (!_listing_device_given(run, "list_builds", "List Builds")) return EXIT_FAILED;
  Updater::BuildList builds;
  bool reached = true;
  {
    DisplayActivity activity(run.display, "Asking the update server");
    builds = updater.Get_BuildList(run.params.serial_number);
    // An empty list from a server that was never reached is no answer.
    if (builds.empty()) reached = UpdateServerRequest::ping(updater.server_url);
  }
  if (!reached) return EXIT_FAILED;
  _show_builds(run, builds);
  return EXIT_OK;
}

int _list_local_builds(Run& run, Updater& updater) {
  if (!_listing_device_given(run, "list_local_builds", "List Local Builds")) return EXIT_FAILED;
  _show_builds(run, updater.Get_BuildListLocal(run.params.serial_number));
  return EXIT_OK;
}

int _get_jwt(Run& run, Updater& updater) {
  if (!_listing_device_given(run, "jwt", "Get JWT")) return EXIT_FAILED;
  std::string token;
  {
    DisplayActivity activity(run.display, "Asking the update server");
    token = updater.Get_JWT(run.params.serial_number);
  }
  if (run.json()) run.report["token"] = token.empty() ? Document(nullptr) : Document(token);
  // The operation has said why there is no token.
  if (token.empty()) return EXIT_FAILED;
  if (!run.json()) _display_jwt(run.display, token);
  return EXIT_OK;
}

// The command that names the run's document: the one main acts on last.
const char* _final_command(const Parameters& params) {
  const CommandsClass& c = params.commands;
  if (c.IsSet(CMD_DISCOVER)) return "discover";
  if (c.IsSet(CMD_UPDATE)) return params.transport == linkTypeRecover ? "recover" : "update";
  if (c.IsSet(CMD_LIST_BUILDS)) return "list_builds";
  if (c.IsSet(CMD_LIST_LOCAL)) return "list_local_builds";
  if (c.IsSet(CMD_JWT)) return "jwt";
  if (c.IsSet(CMD_GET)) return "download";
  if (c.IsSet(CMD_FINGERPRINT)) return "fingerprint";
  return "none";
}

int _run_commands(Run& run) {
  CLI_Display& display = run.display;
  Parameters& params = run.params;
  if (!_prepare_store_dir(display, params)) return EXIT_FAILED;
  if (BatchUpdate::Wanted(params)) return BatchUpdate::Run(display, params, run.report);
  Updater updater(params.server_url.c_str(), params.store_dir.c_str(), display);

  int status = EXIT_OK;
  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    if (params.serial_port.empty()) {
      display.message(UpdaterDisplayInterface::ERROR, "Must specify the serial port used for connecting");
      return EXIT_FAILED;
    }
    status = _fingerprint_step(run, updater);
  }

  if (params.commands.IsSet(CMD_GET)) {
    if (params.serial_number == 0) {
      display.message(UpdaterDisplayInterface::ERROR, "-G must specify a specific device via -d");
      display.message(UpdaterDisplayInterface::ERROR, "--help for usage information");
      return EXIT_FAILED;
    }
    status = _download_step(run, updater);
  }

  if (params.commands.IsSet(CMD_DISCOVER)) return _discover(run, updater);
  if (params.commands.IsSet(CMD_UPDATE)) return _update(run, updater);
  if (params.commands.IsSet(CMD_LIST_BUILDS)) return _list_builds(run, updater);
  if (params.commands.IsSet(CMD_LIST_LOCAL)) return _list_local_builds(run, updater);
  if (params.commands.IsSet(CMD_JWT)) return _get_jwt(run, updater);
  return status;
}

int _run(CLI_Display& display, Parameters& params) {
  Run run{display, params, Document::object()};
  run.report["command"] = _final_command(params);
  const int status = _run_commands(run);
  // The fingerprint and download steps of a run that ends with them are the
  // document itself.
  for (const char* step : {"download", "fingerprint"}) {
    if (run.report["command"] != step || !run.report.contains(step)) continue;
    Document inner = run.report[step];
    run.report.erase(step);
    for (auto& field : inner.items())
      if (field.key() != "result") run.report[field.key()] = field.value();
  }
  if (params.json) JsonOutput::Finish(run.report, status == EXIT_OK, display.errors());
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

  const int parsed = _get_params(display, argc, argv, params);
  // Standard output then carries only the document.
  display.set_json_mode(params.json);
  if (parsed != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    if (params.json) {
      Document report;
      report["command"] = nullptr;
      JsonOutput::Finish(report, false, display.errors());
    }
    _release_params(params);
    return EXIT_FAILED;
  }

  if (params.version) {
    if (params.json) {
      const Document version = JsonOutput::Version(UPDATER_APP_NAME, UPDATER_VERSION_TEXT, UPDATER_BUILD_DATE);
      std::printf("%s\n", version.dump(2).c_str());
    } else {
      _display_app_version(display);
    }
    _release_params(params);
    return EXIT_OK;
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
