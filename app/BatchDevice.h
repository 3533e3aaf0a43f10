#pragma once
// One device of an update of many devices: where it was found, how far its
// update has come and how it ended, and the texts shown for it (its progress
// row, its phase lines, its summary row). The texts are pure functions of a
// device's state, so they can be checked without devices or a terminal.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aLinkSpec.h"

enum class BatchResult { Waiting, Running, Updated, Skipped, Failed };

struct BatchDevice {
  using Clock = std::chrono::steady_clock;

  // Where the device is.
  uint32_t serial = 0;
  uint32_t router_serial = 0;  // 0: attached directly
  uint8_t bus_address = 0;     // its address on the router's network
  bool found = false;          // spec tells where a direct device was found
  linkSpec spec{};
  bool router_found = false;   // router_spec tells where its router was found
  linkSpec router_spec{};
  uint8_t model = 0;           // 0: not known yet

  // How far it has come.
  BatchResult result = BatchResult::Waiting;
  std::string phase = "waiting";
  std::string detail;          // "block 1 of 2", "retry 1"
  bool transferring = false;   // done and total count the bytes of a transfer
  uint64_t done = 0;
  uint64_t total = 0;
  Clock::time_point transfer_start{};
  Clock::time_point phase_start{};
  Clock::time_point started{};
  Clock::time_point ended{};

  // How it ended.
  std::string reason;          // why it failed, or why it was left alone
  std::vector<std::string> errors;
  uint32_t build_before = 0;   // 0: not known
  uint32_t build_after = 0;    // 0: not known (nothing was sent)
  linkType transport = linkTypeUnset;

  bool finished() const { return result != BatchResult::Waiting && result != BatchResult::Running; }
  double seconds() const;  // from its start to its end (or to now)
};

namespace BatchText {

// "updated", "skipped", "failed", "waiting", "running".
const char* Result(BatchResult result);
// The progress row: "40F5849A  sending firmware  32.0/64.0 KiB  48.2 KiB/s" while bytes
// move, else the phase with its detail and, from 2 s on, how long it has lasted
// ("40F5849A  waiting for its loader  3s"); for a device that ended, its outcome
// ("40F5849A  updated to build 1300 in 3.4 s").
std::string Row(const BatchDevice& device, BatchDevice::Clock::time_point now);
// The line for a phase when output is not a terminal: "40F5849A: sending firmware (65540 bytes)".
std::string PhaseLine(const BatchDevice& device);
// The line when a device ends: "40F5849A: updated to build 1300 in 3.4 s".
std::string EndLine(const BatchDevice& device);
// The summary table's header and one row per device.
std::string SummaryHeader();
std::string SummaryRow(const BatchDevice& device);
// "Updated 2 of 3 devices; 1 failed", "Updated 1 of 2 devices; 1 left as it was".
std::string SummaryTotals(const std::vector<const BatchDevice*>& devices);

}  // namespace BatchText
