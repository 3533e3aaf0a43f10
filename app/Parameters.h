#pragma once
// The parsed command line of one run and its command bits.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerDefaults.h"
#include "aDefs.h"

enum COMMANDS : uint32_t {
  CMD_DISCOVER = 0x1,
  CMD_UPDATE = 0x2,
  CMD_LIST_BUILDS = 0x4,
  CMD_GET = 0x8,
  CMD_INFO = 0x10,
  CMD_CHECK = 0x20,
  CMD_FINGERPRINT = 0x40,
  CMD_Z = 0x80,
  CMD_JWT = 0x100,
  CMD_LIST_LOCAL = 0x200,
  CMD_HELP = 0x80000000u,
};

// A run with none of these bits set is a run without a command.
constexpr uint32_t ANY_COMMAND_MASK = 0x307FF;

// Transport value of -t RECOVER: serial recovery through the chip's boot ROM.
constexpr linkType linkTypeRecover = static_cast<linkType>(255);

class CommandsClass {
 public:
  void Set(COMMANDS c) { bits |= c; }
  bool IsSet(uint32_t mask) const { return (bits & mask) != 0; }
  uint32_t Value() const { return bits; }

 private:
  uint32_t bits = 0;
};

constexpr size_t HOME_DIR_CAPACITY = 2048;

struct Parameters {
  CommandsClass commands;
  uint32_t serial_number = 0;   // 0: none given; else the first of serial_numbers
  uint32_t router_serial = 0;   // 0: direct access; else the first of router_serials
  // Every device given with -d (a list, or -d repeated), in order, each once.
  std::vector<uint32_t> serial_numbers;
  // Every router given with -r, in order, each once.
  std::vector<uint32_t> router_serials;
  bool all_devices = false;     // --all: every device found on the chosen transports or routers
  unsigned jobs = 0;            // --jobs: updates at a time; 0 chooses by transport
  bool if_newer = false;        // --if-newer: a device already on the chosen build is left alone
  linkType transport = linkTypeUSB;
  bool transport_given = false;
  std::string serial_port;
  uint32_t baud_rate = 115200;
  uint8_t module_address = 0;
  std::string bird_file;
  std::string log_message;
  std::string build;            // decimal text; empty means the latest build
  bool echo = false;
  std::string server_url = UPDATE_SERVER_HTTP_URL;
  bool flag_n = false;
  std::string store_dir;        // parent of ".telmorix"/"updater" when empty
  std::string app_name;
  std::string home_dir;
  std::string log_mode = "a+";
  std::string log_file = "Updater.log";
  bool override = false;
  bool uei_bytes_load = true;
  uint32_t debug_mask = 0;
  bool debug_mask_given = false;
  bool help = false;
  bool version = false;         // --version: the version line and nothing else
  bool json = false;            // --json: results as one JSON document on standard output
};
