#pragma once
// Command-line parsing into a Parameters record.
#include <cstddef>
#include <cstdint>

#include "Parameters.h"
#include "UpdaterDisplayInterface.h"

// OPTION_VERSION (--version) ends parsing like help; OPTION_OUTPUT (--json)
// chooses the form of the results; OPTION_DEVICES (--all, --jobs, --if-newer)
// chooses the devices of an update and how it runs on them.
enum OptionGroup {
  OPTION_HELP = 0,
  OPTION_COMMAND = 1,
  OPTION_PARAMETER = 2,
  OPTION_HTTPS = 3,
  OPTION_HTTP = 4,
  OPTION_VERSION = 5,
  OPTION_OUTPUT = 6,
  OPTION_DEVICES = 7,
};

struct OptionEntry {
  const char* text;
  OptionGroup group;
  bool takes_argument;
};

extern const OptionEntry g_rgOptions[];
extern const size_t g_nOptions;

// Resets params to the defaults and parses argv[1..argc-1]. Errors go to the
// display at level ERROR as they are found. 0 when acceptable, else 1.
int _get_params(UpdaterDisplayInterface& display, int argc, const char* const argv[], Parameters& params);
// Final check of a parsed record; every record is acceptable.
int _validate_params(Parameters& params);
// Releases what the record owns; returns 0.
int _release_params(Parameters& params);

// Value of text when every character is a hex digit (taken to 32 bits), and
// *end set past it; otherwise 0 with *end untouched. 0 when end is null.
uint32_t _get_hex_arg(const char* text, const char** end);
// The same with decimal digits.
uint32_t _get_int_arg(const char* text, const char** end);
