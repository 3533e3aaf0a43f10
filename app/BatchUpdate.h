#pragma once
// An update of many devices in one run: -U with several serial numbers (-d
// A,B or -d repeated) or with --all (every device found on the chosen
// transports, or with -r behind the routers named).
//
// Each device gets what a single -U -d would give it (the same choice of
// build, with -G its own download first), through an Updater of its own.
// Updates run at the same time up to a bound (--jobs); devices behind one
// router share its I2C bus and go one after another, devices behind
// different routers or on different links run side by side. A device that
// fails never stops the others, and each device's history is written when
// its update ends.
//
// On a terminal every device has a row (serial number, phase, bytes, rate)
// that stays in place below the messages; otherwise one line per device and
// phase. A summary table ends the run, or with --json one object per device
// in the run's document.
//
// Threads: RunBatchUpdate is called on the main thread and returns when every
// update has ended; it runs one thread per concurrent update, one per router
// scan, and one that redraws the rows on a terminal.
#include "CLI_Display.h"
#include "JsonOutput.h"
#include "Parameters.h"

namespace BatchUpdate {

// Updates at a time without --jobs, and of them at most this many over USB
// (where the devices share the host's controllers).
constexpr unsigned DEFAULT_JOBS = 16;
constexpr unsigned DEFAULT_USB_JOBS = 8;

// True when the run updates several devices, or every device found.
bool Wanted(const Parameters& params);

// Finds and updates the devices; with --json adds "devices" to report. 0
// when every device was updated or already ran the chosen build, else 1
// (also when no device was found).
int Run(CLI_Display& display, const Parameters& params, JsonOutput::Document& report);

}  // namespace BatchUpdate
