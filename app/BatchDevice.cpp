/*
 * Turns a device's state into the texts shown for it: its running time, the progress row redrawn
 * on a terminal, the phase and end lines written otherwise, and the summary table with its totals.
 * Small helpers in an unnamed namespace format serials, builds, seconds and models. _outcome gives
 * one wording of how a device ended, and both Row and EndLine use it. Every function here only
 * reads the device it is given.
 */
#include "BatchDevice.h"

#include <cstdio>

#include "DisplayFormat.h"

double BatchDevice::seconds() const {
  // A device that never started has run for no time.
  if (started == Clock::time_point{}) return 0.0;
  // The end comes from ended only once the device has finished and ended was set. Otherwise the
  // time keeps running up to now.
  const Clock::time_point end = finished() && ended != Clock::time_point{} ? ended : Clock::now();
  return std::chrono::duration<double>(end - started).count();
}

namespace BatchText {

namespace {

// Eight upper-case hex digits, zero-padded: 0x1A becomes "0000001A".
std::string _serial(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// A build of 0 is not known and shows as "-".
std::string _build(uint32_t build) { return build != 0 ? std::to_string(build) : std::string("-"); }

std::string _seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string _model(uint8_t model) {
  // Model 0 is not looked up, and a null name from aDefs_GetModelName also shows as "-".
  const char* name = model != 0 ? aDefs_GetModelName(model) : nullptr;
  return name != nullptr ? name : "-";
}

// "sending firmware  block 1 of 1"
std::string _phase(const BatchDevice& device) {
  return device.detail.empty() ? device.phase : device.phase + "  " + device.detail;
}

// What a finished device came to, without its serial number.
std::string _outcome(const BatchDevice& device) {
  switch (device.result) {
    case BatchResult::Updated:
      // With build_after 1300 and 3.4 s this gives "updated to build 1300 in 3.4 s". With
      // build_after 0 the build is left out.
      return (device.build_after != 0 ? "updated to build " + std::to_string(device.build_after) : "updated") +
             " in " + _seconds(device.seconds());
    case BatchResult::Skipped:
      return "skipped: " + device.reason;
    case BatchResult::Failed:
      return "failed: " + (device.reason.empty() ? std::string("no reason was given") : device.reason);
    // Waiting and Running devices give their current phase.
    default:
      return device.phase;
  }
}

}  // namespace

const char* Result(BatchResult result) {
  switch (result) {
    case BatchResult::Waiting: return "waiting";
    case BatchResult::Running: return "running";
    case BatchResult::Updated: return "updated";
    case BatchResult::Skipped: return "skipped";
    case BatchResult::Failed: return "failed";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string Row(const BatchDevice& device, BatchDevice::Clock::time_point now) {
  std::string row = _serial(device.serial) + "  ";
  // A finished device shows its outcome whatever its transfer state.
  if (device.finished()) return row + _outcome(device);
  // Byte counts are shown only while a transfer is marked and its total is known. A total of 0
  // falls through to the phase text.
  if (device.transferring && device.total > 0) {
    row += device.phase + "  " + DisplayFormat::BytesOf(device.done, device.total);
    const double elapsed = std::chrono::duration<double>(now - device.transfer_start).count();
    // During the first 0.3 s of a transfer a rate of 0.0 is passed. An empty text from Rate adds
    // nothing to the row.
    const std::string rate = DisplayFormat::Rate(elapsed > 0.3 ? static_cast<double>(device.done) / elapsed : 0.0);
    if (!rate.empty()) row += "  " + rate;
    return row;
  }
  row += _phase(device);
  const double lasted = std::chrono::duration<double>(now - device.phase_start).count();
  // Time in the phase is shown only once phase_start is set and from 2 s on, cut to whole seconds:
  // 3.7 s shows as "3s".
  if (device.phase_start != BatchDevice::Clock::time_point{} && lasted >= 2.0)
    row += "  " + std::to_string(static_cast<int>(lasted)) + "s";
  return row;
}

std::string PhaseLine(const BatchDevice& device) {
  std::string line = _serial(device.serial) + ": " + device.phase;
  if (!device.detail.empty()) line += " (" + device.detail + ")";
  return line;
}

std::string EndLine(const BatchDevice& device) { return _serial(device.serial) + ": " + _outcome(device); }

std::string SummaryHeader() {
  char text[160];
  std::snprintf(text, sizeof text, "    %-8s  %-14s %-11s %-11s %-8s %8s", "Device", "Model", "Before", "After",
                "Result", "Time");
  return text;
}

std::string SummaryRow(const BatchDevice& device) {
  // For an updated device the After column is the build sent. Otherwise it is the build the device
  // had, and a failed device shows "-" there.
  const bool sent = device.result == BatchResult::Updated;
  const uint32_t after = sent ? device.build_after : device.build_before;
  char text[160];
  std::snprintf(text, sizeof text, "    %-8s  %-14s %-11s %-11s %-8s %8s", _serial(device.serial).c_str(),
                _model(device.model).c_str(), _build(device.build_before).c_str(),
                device.result == BatchResult::Failed ? "-" : _build(after).c_str(), Result(device.result),
                _seconds(device.seconds()).c_str());
  std::string row = text;
  // The reason, if there is one, follows the fixed columns.
  if (!device.reason.empty()) row += "  " + device.reason;
  return row;
}

std::string SummaryTotals(const std::vector<const BatchDevice*>& devices) {
  size_t updated = 0, skipped = 0, failed = 0;
  for (const BatchDevice* device : devices) {
    // Every result other than Updated or Skipped counts as failed, Waiting and Running included.
    if (device->result == BatchResult::Updated) updated++;
    else if (device->result == BatchResult::Skipped) skipped++;
    else failed++;
  }
  std::string text = "Updated " + std::to_string(updated) + " of " + std::to_string(devices.size()) +
                     (devices.size() == 1 ? " device" : " devices");
  if (skipped > 0) text += "; " + std::to_string(skipped) + " already current";
  if (failed > 0) text += "; " + std::to_string(failed) + " failed";
  return text;
}

}  // namespace BatchText
