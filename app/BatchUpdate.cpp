/*
 * Updates many devices at once. It finds them directly over USB and TCP/IP, or behind routers,
 * queues them as chains in a BatchScheduler, and runs one Updater per device on worker threads.
 * Each Updater reports through a DeviceDisplay, which turns its messages into the device's phase,
 * transfer and errors in Batch under one mutex. On a terminal a painter thread redraws progress
 * rows every 100 ms; otherwise each phase and end is written as a line. Workers start before the
 * search, the search closes the scheduler, and once the workers end a plain or JSON summary
 * follows.
 */
#include "BatchUpdate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BatchDevice.h"
#include "BatchScheduler.h"
#include "BirdFile.h"
#include "FailureHints.h"
#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "aDiscovery.h"

using Telmorix::Quorvelle::Module;

namespace BatchUpdate {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// The spinner label that, when turned on, marks the device as rebooting.
const char* const kVerifyLabel = "Verifying Update";  // the reboot wait's spinner

std::string _hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// True when text begins with start; an empty start always matches.
bool _starts(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

// The build text as a number; empty (or not a number) means the latest.
uint32_t _build_number(const std::string& build) {
  // "1300" gives 1300, while "", "latest" or "13a" give 0.
  if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(build.c_str(), nullptr, 10));
}

class Batch;

// The console of one device's Updater: its messages become the device's
// phases, progress and errors.
class DeviceDisplay final : public UpdaterDisplayInterface {
 public:
  // Holds references only, so the batch and the device must outlive the display, as they do within
  // Batch::update.
  DeviceDisplay(Batch& batch, BatchDevice& device) : batch_(batch), device_(device) {}
  void display_progress(bool on) override;
  void update_progress(double, const char*) override {}
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void update_transfer(uint64_t done, uint64_t total, const char* label) override;
  void begin_activity(const char* what) override;
  void end_activity() override {}

 private:
  Batch& batch_;
  BatchDevice& device_;
};

// The console of a router scan: its errors, named by the router.
class RouterDisplay final : public UpdaterDisplayInterface {
 public:
  RouterDisplay(CLI_Display& display, uint32_t router) : display_(display), router_(router) {}
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override {
    // Each error is printed at once with the router's serial in front. A null text prints as
    // empty.
    display_.message(ERROR, "%08X: %s", router_, text != nullptr ? text : "");
  }

 private:
  CLI_Display& display_;
  uint32_t router_;
};

// What a router scan found.
struct RouterScan {
  uint32_t router = 0;
  bool found = false;
  linkSpec spec{};
  std::vector<DeviceInfo> devices;
};

// Owns the devices of one run and the threads around them. devices_ holds each serial once, and a
// unique_ptr keeps each device in place while the vector grows. That way the pointers handed to
// chains and displays stay valid.
class Batch {
 public:
  // A display with row capacity gets progress rows. With jobs 0 the bounds are DEFAULT_JOBS and
  // DEFAULT_USB_JOBS.
  Batch(CLI_Display& display, const Parameters& params)
      : display_(display),
        params_(params),
        rows_(display.row_capacity() > 0),
        scheduler_(params.jobs != 0 ? params.jobs : DEFAULT_JOBS,
                   params.jobs != 0 ? params.jobs : DEFAULT_USB_JOBS) {}

  int run(JsonOutput::Document& report);

  // From the devices' displays (worker threads).
  void phase(BatchDevice& device, const std::string& phase, const std::string& detail = std::string());
  void transfer(BatchDevice& device, uint64_t done, uint64_t total);
  void transfer_ended(BatchDevice& device);
  void error(BatchDevice& device, const char* text);

 private:
  // The number of worker threads, the same figure as the scheduler's overall bound when jobs is
  // given or not.
  unsigned jobs() const { return params_.jobs != 0 ? params_.jobs : DEFAULT_JOBS; }
  BatchDevice* add(const BatchDevice& device);
  void queue(std::vector<BatchDevice*> devices, bool usb);
  void find_direct();
  void find_behind_routers();
  RouterScan scan_router(uint32_t router);
  void work();
  void update(BatchDevice& device);
  void hint(BatchDevice& device, const Updater& updater, uint32_t build);
  void paint();
  std::vector<std::string> rows();
  void summary(JsonOutput::Document& report);
  bool file_usable();

  CLI_Display& display_;
  const Parameters& params_;
  const bool rows_;  // progress rows on a terminal, else lines

  std::mutex mutex_;  // guards devices_ and every device's state
  std::vector<std::unique_ptr<BatchDevice>> devices_;
  BatchScheduler scheduler_;
  std::mutex download_mutex_;  // downloads report one transfer at a time

  // paint_mutex_ guards paint_stop_ only, and paint_wake_ lets run wake the painter early to stop
  // it.
  std::mutex paint_mutex_;
  std::condition_variable paint_wake_;
  bool paint_stop_ = false;
};

// ---- device displays --------------------------------------------------------

void DeviceDisplay::display_progress(bool on) {
  // Turning progress off ends the transfer, so the row goes back to showing the phase.
  if (!on) batch_.transfer_ended(device_);
}

void DeviceDisplay::update_spinner(bool on, const char* label) {
  // Only the verify spinner turning on is used; any other spinner, or turning off, is ignored.
  if (on && label != nullptr && std::strcmp(label, kVerifyLabel) == 0) batch_.phase(device_, "rebooting");
}

void DeviceDisplay::update_transfer(uint64_t done, uint64_t total, const char*) { batch_.transfer(device_, done, total); }

void DeviceDisplay::begin_activity(const char* what) {
  if (what == nullptr) return;
  // Any other activity leaves the phase as it is.
  if (std::strcmp(what, "Connecting to the device") == 0) batch_.phase(device_, "connecting");
  else if (_starts(what, "Waiting for the device to restart")) batch_.phase(device_, "waiting for its loader");
}

// The update's own lines name its steps; only the steps are shown.
void DeviceDisplay::info_message(const char* text) {
  if (text == nullptr) return;
  unsigned number = 0, count = 0, bytes = 0;
  if (_starts(text, "Transferring loader to device")) {
    batch_.phase(device_, "sending loader");
  } else if (_starts(text, "Starting Load on Device")) {
    batch_.phase(device_, "starting loader");
  } else if (std::sscanf(text, "Transferring firmware block %u of %u, %u bytes", &number, &count, &bytes) == 3) {
    batch_.phase(device_, "sending firmware",
                 "block " + std::to_string(number) + " of " + std::to_string(count) + ", " + std::to_string(bytes) +
                     " bytes");
  } else if (std::sscanf(text, "  Retry %u", &number) == 1) {
    // A retry keeps the phase and only changes its detail.
    batch_.phase(device_, "sending firmware", "retry " + std::to_string(number));
  }
}

// A null text becomes empty, so the error list and the printed line always get a string.
void DeviceDisplay::error_message(const char* text) { batch_.error(device_, text != nullptr ? text : ""); }

// ---- progress ----------------------------------------------------------------

void Batch::phase(BatchDevice& device, const std::string& phase, const std::string& detail) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeat of the same phase and detail changes nothing, so phase_start keeps counting and no
    // line is printed twice.
    if (device.phase == phase && device.detail == detail) return;
    device.phase = phase;
    device.detail = detail;
    device.phase_start = Clock::now();
    // A new phase ends any transfer that was marked.
    device.transferring = false;
    // The line is built under the lock but printed after the lock is released, so no display call
    // holds mutex_.
    if (!rows_) line = BatchText::PhaseLine(device);
  }
  if (!line.empty()) display_.message(UpdaterDisplayInterface::INFO, "%s", line.c_str());
}

void Batch::transfer(BatchDevice& device, uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first report of a transfer sets transfer_start. Later reports just move the counts,
  // so the row's rate covers the whole transfer.
  if (!device.transferring) {
    device.transferring = true;
    device.transfer_start = Clock::now();
  }
  device.done = done;
  device.total = total;
}

void Batch::transfer_ended(BatchDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device.transferring = false;
}

void Batch::error(BatchDevice& device, const char* text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every message is kept in order, and update takes the first one as the reason of a failure.
    device.errors.emplace_back(text);
  }
  display_.message(UpdaterDisplayInterface::ERROR, "%08X: %s", device.serial, text);
}

// ---- finding the devices ---------------------------------------------------

// A device once, in the order found; nullptr when it is already there.
BatchDevice* Batch::add(const BatchDevice& device) {
  BatchDevice* added = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A serial already known gives nullptr, so a device reached two ways is queued only once.
    for (const auto& known : devices_)
      if (known->serial == device.serial) return nullptr;
    devices_.push_back(std::make_unique<BatchDevice>(device));
    added = devices_.back().get();
  }
  return added;
}

void Batch::queue(std::vector<BatchDevice*> devices, bool usb) {
  // An empty chain is dropped rather than queued.
  if (devices.empty()) return;
  BatchChain chain;
  chain.devices = std::move(devices);
  chain.usb = usb;
  scheduler_.add(std::move(chain));
}

// An enumeration's callback as a function: false when enough was found.
struct Search {
  std::function<bool(const linkSpec&)> found;
};

bool _found(const linkSpec* spec, bool* accepted, void* ref) {
  *accepted = true;
  return static_cast<Search*>(ref)->found(*spec);
}

// Direct devices: USB first, then TCP/IP. Each device is queued the moment it
// is found, so updates run while the search goes on. Devices asked for by
// serial number keep the order they were given in.
void Batch::find_direct() {
  std::vector<BatchDevice*> missing;
  // The given serials are added first, so the device list keeps their order whatever order they
  // are found in.
  for (uint32_t serial : params_.serial_numbers) {
    BatchDevice device;
    device.serial = serial;
    if (BatchDevice* added = add(device)) missing.push_back(added);
  }
  std::vector<linkType> transports = {linkTypeUSB, linkTypeTCPIP};
  // With all devices and a transport given, only that transport is searched.
  if (params_.all_devices && params_.transport_given) transports = {params_.transport};
  for (linkType type : transports) {
    // Once every given serial is found, the remaining transport is not searched.
    if (!params_.all_devices && missing.empty()) break;
    Search search;
    search.found = [&](const linkSpec& spec) {
      // A spec with serial 0 is passed over, and the search goes on.
      if (spec.serialNumber == 0) return true;
      BatchDevice* device = nullptr;
      if (params_.all_devices) {
        BatchDevice found;
        found.serial = spec.serialNumber;
        // Under all devices, a serial already found on the USB pass gives nullptr and is not
        // queued again.
        device = add(found);
      } else {
        auto it = std::find_if(missing.begin(), missing.end(),
                               [&](const BatchDevice* d) { return d->serial == spec.serialNumber; });
        if (it != missing.end()) {
          device = *it;
          missing.erase(it);
        }
      }
      if (device != nullptr) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          device->found = true;
          device->spec = spec;
          device->model = spec.model;
          device->transport = spec.type;
        }
        // Each direct device gets its own chain; only a USB find counts against the USB bound.
        queue({device}, spec.type == linkTypeUSB);
      }
      // True keeps enumerating: always for all devices, otherwise until the last missing serial
      // turns up.
      return params_.all_devices || !missing.empty();
    };
    aDiscovery_EnumerateModules(type, _found, &search, aDISCOVERY_ANY_INTERFACE);
  }
  // Not found: the update searches once more and says why it cannot reach it.
  for (BatchDevice* device : missing) queue({device}, true);
}

RouterScan Batch::scan_router(uint32_t router) {
  RouterScan scan;
  scan.router = router;
  RouterDisplay display(display_, router);
  linkType type = linkTypeUnset;
  // A given transport is used unless it is recover; otherwise the Updater finds the router's link
  // type.
  if (params_.transport_given && params_.transport != linkTypeRecover) type = params_.transport;
  if (type == linkTypeUnset) type = Updater::_discover_link_type(router);
  linkSpec* spec = type != linkTypeUnset ? aDiscovery_FindModule(type, router, aDISCOVERY_ANY_INTERFACE) : nullptr;
  if (spec == nullptr) {
    // The router's display names the failure and a hint follows on the main display. scan.found
    // stays false and no devices are listed.
    display.message(UpdaterDisplayInterface::ERROR, "Failed to connect to link module [%08X]", router);
    display_.message(UpdaterDisplayInterface::ERROR, "%08X: %s", router, FailureHints::DeviceNotFound(router).c_str());
    return scan;
  }
  scan.found = true;
  scan.spec = *spec;
  // The spec is copied into the scan before it is destroyed.
  aLinkSpec_Destroy(&spec);
  Module module(2, 0);
  aErr err = Updater::_disableNexo(module, display);
  if (err == aErrNone) err = module.connectFromSpec(scan.spec);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to connect to link module [%08X]", router);
    display_.message(UpdaterDisplayInterface::ERROR, "%08X: %s", router, FailureHints::DeviceInUse(router).c_str());
    return scan;
  }
  scan.devices = Updater::_scan_router_network(module, scan.spec, router, type, display);
  // The connection to the router is closed as soon as its network is listed.
  module.disconnect();
  if (scan.devices.empty()) display.message(UpdaterDisplayInterface::ERROR, "Unable to find modules on Network");
  return scan;
}

// Every router's network is scanned at once; then each router's devices
// (all, or those asked for) make one chain.
void Batch::find_behind_routers() {
  const std::vector<uint32_t>& routers = params_.router_serials;
  for (uint32_t router : routers)
    display_.message(UpdaterDisplayInterface::INFO, "Searching for Quorvelle Network devices connected to %08X",
                     router);
  // One slot per router. Each slot is written only by its own thread and read only after every
  // thread is joined.
  std::vector<RouterScan> scans(routers.size());
  {
    // The activity lasts until every scan thread has been joined.
    DisplayActivity activity(display_, "Scanning the routers' device networks");
    std::vector<std::thread> threads;
    for (size_t i = 0; i < routers.size(); i++)
      threads.emplace_back([this, &scans, &routers, i] { scans[i] = scan_router(routers[i]); });
    for (std::thread& thread : threads) thread.join();
  }
  // A device behind a router takes its transport from the router's spec and keeps found false, so
  // its update gets router_spec only.
  auto to_device = [](const RouterScan& scan, const DeviceInfo& info) {
    BatchDevice device;
    device.serial = info.spec.serialNumber;
    device.router_serial = scan.router;
    device.bus_address = static_cast<uint8_t>(info.bus_address);
    device.router_found = true;
    device.router_spec = scan.spec;
    device.model = info.spec.model;
    device.transport = scan.spec.type;
    return device;
  };
  std::vector<std::vector<BatchDevice*>> chains(scans.size());
  if (params_.all_devices) {
    // Every listed device goes into its router's chain in scan order. A serial seen under two
    // routers stays with the first.
    for (size_t i = 0; i < scans.size(); i++)
      for (const DeviceInfo& info : scans[i].devices)
        if (BatchDevice* added = add(to_device(scans[i], info))) chains[i].push_back(added);
  } else {
    for (uint32_t serial : params_.serial_numbers) {
      bool placed = false;
      // For given serials, the first router whose scan lists a serial takes it, so each chain
      // keeps the given order.
      for (size_t i = 0; i < scans.size() && !placed; i++)
        for (const DeviceInfo& info : scans[i].devices) {
          if (info.spec.serialNumber != serial) continue;
          if (BatchDevice* added = add(to_device(scans[i], info))) chains[i].push_back(added);
          placed = true;
          break;
        }
      if (placed) continue;
      // A serial no router lists is recorded under the first router and fails at once. It is never
      // queued, and started equals ended, so it shows 0.0 s.
      BatchDevice device;
      device.serial = serial;
      device.router_serial = routers.front();
      BatchDevice* added = add(device);
      if (added == nullptr) continue;
      char reason[160];
      std::snprintf(reason, sizeof reason,
                    "Module address required for indirect firmware update, could not find serial number "
                    "[0x%08X] on network",
                    serial);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        added->result = BatchResult::Failed;
        added->started = added->ended = Clock::now();
      }
      // error is called with no lock held, as it takes mutex_ itself. The reason is then set under
      // a fresh lock.
      error(*added, reason);
      std::lock_guard<std::mutex> lock(mutex_);
      added->reason = reason;
    }
  }
  // Each router's devices run one after another on one worker. A router not found, or listing
  // nothing, gives an empty chain, which queue drops.
  for (size_t i = 0; i < scans.size(); i++) queue(chains[i], scans[i].spec.type == linkTypeUSB);
}

// ---- updating --------------------------------------------------------------

void Batch::work() {
  BatchChain chain;
  // take blocks until a chain fits. False ends this worker once the scheduler is closed and
  // drained.
  while (scheduler_.take(chain)) {
    for (BatchDevice* device : chain.devices) update(*device);
    // done comes only after the whole chain, so the devices behind one router never run side by
    // side.
    scheduler_.done(chain);
  }
}

void Batch::update(BatchDevice& device) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device.result = BatchResult::Running;
    // started is set before the first phase, so seconds counts the connecting too.
    device.started = Clock::now();
  }
  phase(device, "connecting");
  DeviceDisplay console(*this, device);
  // Each device gets its own Updater, which speaks through its own DeviceDisplay.
  Updater updater(params_.server_url.c_str(), params_.store_dir.c_str(), console);
  updater.Set_UEIBytes_Load(params_.uei_bytes_load);
  updater.if_newer = params_.if_newer;
  updater.describe_devices = true;

  uint32_t build = _build_number(params_.build);
  bool ok = true;
  if (params_.commands.IsSet(CMD_GET)) {
    phase(device, "downloading");
    // The download's progress is the program's one HTTP transfer at a time.
    std::lock_guard<std::mutex> one(download_mutex_);
    const uint32_t stored = updater.Download_Firmware(device.serial, params_.build, params_.override, false);
    // A stored build of 0 means the download failed. Otherwise that build, not the one asked for,
    // is what gets sent.
    ok = stored != 0;
    if (ok) build = stored;
  }
  if (ok) {
    UpdateRequest request;
    request.serial = device.serial;
    request.build = build;
    request.bird_file = params_.bird_file;
    request.module_address = device.bus_address;
    request.router_serial = device.router_serial;
    request.override = params_.override;
    // Spec pointers are passed only for a device or router the search found; otherwise the Updater
    // searches itself.
    if (device.found) request.device_spec = &device.spec;
    if (device.router_found) request.router_spec = &device.router_spec;
    ok = updater.Update_Firmware(request);
  }
  // hint runs before the result is written, using the errors gathered so far.
  if (!ok) hint(device, updater, build);

  const UpdateOutcome& outcome = updater.last_update;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device.ended = Clock::now();
    device.transferring = false;
    if (outcome.model != 0) device.model = outcome.model;
    // A direct device takes the transport the update used, while a device behind a router keeps
    // its router's.
    if (outcome.transport != linkTypeUnset && device.router_serial == 0) device.transport = outcome.transport;
    device.build_before = outcome.build_before;
    if (!ok) {
      device.result = BatchResult::Failed;
      // The reason is the first error reported, or "update failed" when there was none.
      device.reason = device.errors.empty() ? "update failed" : device.errors.front();
    } else if (outcome.skipped) {
      device.result = BatchResult::Skipped;
      // Build before 1300 and chosen 1300 gives "already runs build 1300". Before 1310 and chosen
      // 1300 gives "runs build 1310, newer than build 1300".
      device.reason = outcome.build_before == outcome.build_chosen
                          ? "already runs build " + std::to_string(outcome.build_before)
                          : "runs build " + std::to_string(outcome.build_before) + ", newer than build " +
                                std::to_string(outcome.build_chosen);
    } else {
      device.result = BatchResult::Updated;
      device.build_after = outcome.build_chosen;
    }
    if (!rows_) line = BatchText::EndLine(device);
  }
  if (!line.empty()) display_.message(UpdaterDisplayInterface::INFO, "%s", line.c_str());
}

// What to do, after the error a failed update reported.
void Batch::hint(BatchDevice& device, const Updater& updater, uint32_t build) {
  using namespace FailureHints;
  std::vector<std::string> errors;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The errors are copied under the lock, so matching them below needs no lock.
    errors = device.errors;
  }
  std::string text;
  // The first case that applies gives the only hint, and a device left in its loader comes before
  // any error text.
  if (updater.left_in_loader) {
    text = LeftInLoader(device.serial);
  } else if (Reported(errors, "Failed to connect to link module [")) {
    // A link-module failure names the router: the hint is in use when the router was found, not
    // found otherwise.
    text = device.router_found ? DeviceInUse(device.router_serial) : DeviceNotFound(device.router_serial);
  } else if (Reported(errors, "Failed to connect to module [")) {
    text = device.found || device.router_found ? DeviceInUse(device.serial) : DeviceNotFound(device.serial);
  } else if (Reported(errors, "Could not find valid build for this device.")) {
    text = NoStoredBuild(device.serial);
  } else if (Reported(errors, "Failed to load bird file") && params_.bird_file.empty()) {
    text = BuildNotStored(device.serial, build);
  }
  if (!text.empty()) display_.message(UpdaterDisplayInterface::ERROR, "%08X: %s", device.serial, text.c_str());
}

// ---- the terminal's rows -------------------------------------------------

// One row per device while they fit; otherwise the devices that are running
// and a line that counts the rest.
std::vector<std::string> Batch::rows() {
  // A capacity below 1 is taken as 1.
  const size_t capacity = static_cast<size_t>(std::max(1, display_.row_capacity()));
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> rows;
  // Every device gets a row while all of them fit.
  if (devices_.size() <= capacity) {
    for (const auto& device : devices_) rows.push_back(BatchText::Row(*device, now));
    return rows;
  }
  size_t waiting = 0, ended = 0, failed = 0;
  for (const auto& device : devices_) {
    // Running devices fill every row but the last, which holds the count line. With capacity 5, 8
    // devices and 3 running, there are 3 rows and then "and 5 more: ...". A running device that
    // does not fit counts in "more" but in none of its three figures.
    if (device->result == BatchResult::Running && rows.size() + 1 < capacity) {
      rows.push_back(BatchText::Row(*device, now));
      continue;
    }
    if (device->result == BatchResult::Waiting) waiting++;
    else if (device->result == BatchResult::Failed) failed++;
    else if (device->finished()) ended++;
  }
  const size_t shown = rows.size();
  rows.push_back("  and " + std::to_string(devices_.size() - shown) + " more: " + std::to_string(waiting) +
                 " waiting, " + std::to_string(ended) + " done, " + std::to_string(failed) + " failed");
  return rows;
}

void Batch::paint() {
  // paint_mutex_ is released while the rows are built and shown. The wait ends after 100 ms, or
  // when run sets paint_stop_ and notifies.
  std::unique_lock<std::mutex> lock(paint_mutex_);
  while (!paint_stop_) {
    lock.unlock();
    display_.show_rows(rows());
    lock.lock();
    paint_wake_.wait_for(lock, kRedrawEvery);
  }
}

// ---- the end ---------------------------------------------------------------

void Batch::summary(JsonOutput::Document& report) {
  // The lock is held through the whole summary, printing included.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const BatchDevice*> devices;
  for (const auto& device : devices_) devices.push_back(device.get());
  if (params_.json) {
    JsonOutput::Document list = JsonOutput::Document::array();
    for (const BatchDevice* device : devices) {
      JsonOutput::Document entry;
      entry["serial"] = _hex(device->serial);
      const char* model = device->model != 0 ? aDefs_GetModelName(device->model) : nullptr;
      entry["model"] = model != nullptr ? JsonOutput::Document(model) : JsonOutput::Document(nullptr);
      entry["transport"] = JsonOutput::Transport(device->transport);
      entry["router_serial"] = JsonOutput::Serial(device->router_serial);
      // A bus address is given only for a device behind a router with a non-zero address, and null
      // otherwise.
      entry["bus_address"] = device->router_serial != 0 && device->bus_address != 0
                                 ? JsonOutput::Document(device->bus_address)
                                 : JsonOutput::Document(nullptr);
      auto build = [](uint32_t b) { return b != 0 ? JsonOutput::Document(b) : JsonOutput::Document(nullptr); };
      entry["build_before"] = build(device->build_before);
      // build_after is the build sent when updated, the build kept when skipped, and null for
      // anything else.
      entry["build_after"] = build(device->result == BatchResult::Updated   ? device->build_after
                                   : device->result == BatchResult::Skipped ? device->build_before
                                                                            : 0);
      entry["result"] = BatchText::Result(device->result);
      entry["reason"] = device->reason.empty() ? JsonOutput::Document(nullptr) : JsonOutput::Document(device->reason);
      // Seconds are cut, not rounded, to milliseconds: 3.4567 becomes 3.456.
      entry["seconds"] = static_cast<double>(static_cast<long long>(device->seconds() * 1000.0)) / 1000.0;
      entry["errors"] = device->errors;
      list.push_back(entry);
    }
    report["devices"] = list;
    return;
  }
  // An empty line sets the summary off from the output before it.
  display_.message(UpdaterDisplayInterface::INFO, "%s", "");
  display_.message(UpdaterDisplayInterface::INFO, "Summary:");
  display_.message(UpdaterDisplayInterface::INFO, "%s", BatchText::SummaryHeader().c_str());
  for (const BatchDevice* device : devices)
    display_.message(UpdaterDisplayInterface::INFO, "%s", BatchText::SummaryRow(*device).c_str());
  display_.message(UpdaterDisplayInterface::INFO, "%s", BatchText::SummaryTotals(devices).c_str());
}

// A -f file that is missing, or that is no firmware, fails every device
// alike: it is refused once, before any device is looked for.
bool Batch::file_usable() {
  const std::string& path = params_.bird_file;
  if (path.empty()) return true;
  std::string hint;
  // A missing file gets NoSuchFile, and a readable file that BirdFile::VerifyFile refuses gets
  // NotFirmware. A file that exists but cannot be read passes here.
  if (access(path.c_str(), F_OK) != 0) hint = FailureHints::NoSuchFile(path);
  else if (access(path.c_str(), R_OK) == 0 && !BirdFile::VerifyFile(path)) hint = FailureHints::NotFirmware(path);
  if (hint.empty()) return true;
  display_.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
  display_.message(UpdaterDisplayInterface::ERROR, "%s", hint.c_str());
  return false;
}

int Batch::run(JsonOutput::Document& report) {
  report["command"] = "update";
  if (!file_usable()) {
    // JSON output still gets an empty devices list.
    if (params_.json) report["devices"] = JsonOutput::Document::array();
    return 1;
  }
  if (params_.all_devices)
    display_.message(UpdaterDisplayInterface::INFO, "Searching for Quorvelle devices");
  std::thread painter;
  // The painter thread runs only in rows mode.
  if (rows_) painter = std::thread(&Batch::paint, this);
  std::vector<std::thread> workers;
  // Workers start before the search, so each chain starts as soon as it is queued.
  for (unsigned i = 0; i < jobs(); i++) workers.emplace_back(&Batch::work, this);

  // When router serials are given, devices are looked for only behind those routers and no direct
  // search is made.
  if (params_.router_serials.empty()) find_direct();
  else find_behind_routers();
  // Closing after the search lets each worker's take return false once the queue drains.
  scheduler_.close();
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = devices_.size();
  }
  if (count > 0)
    display_.message(UpdaterDisplayInterface::INFO, "Updating %zu device%s, at most %u at a time", count,
                     count == 1 ? "" : "s", std::min(jobs(), static_cast<unsigned>(count)));
  for (std::thread& worker : workers) worker.join();

  // The painter is stopped only after every worker has joined, and its rows are cleared before the
  // summary.
  if (painter.joinable()) {
    {
      std::lock_guard<std::mutex> lock(paint_mutex_);
      paint_stop_ = true;
    }
    paint_wake_.notify_all();
    painter.join();
    display_.clear_rows();
  }
  // With no device found, nothing was updated and the run fails.
  if (count == 0) {
    display_.message(UpdaterDisplayInterface::ERROR, "No devices found to update");
    if (params_.json) report["devices"] = JsonOutput::Document::array();
    return 1;
  }
  summary(report);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& device : devices_)
    if (device->result != BatchResult::Updated && device->result != BatchResult::Skipped) return 1;
  return 0;
}

}  // namespace

bool Wanted(const Parameters& params) {
  // Batch mode is used for an update, not in recover mode, that names all devices or more than one
  // serial or router.
  return params.commands.IsSet(CMD_UPDATE) && params.transport != linkTypeRecover &&
         (params.all_devices || params.serial_numbers.size() > 1 || params.router_serials.size() > 1);
}

int Run(CLI_Display& display, const Parameters& params, JsonOutput::Document& report) {
  Batch batch(display, params);
  return batch.run(report);
}

}  // namespace BatchUpdate
