/*
 * Turns argv into Parameters. Each word starting with '-' is split at '=' into a name and an
 * inline argument, resolved against g_rgOptions by exact match or unique prefix, given its
 * argument inline or from the next word, and dispatched by group. Help and version stop parsing at
 * once; every other error sets status to 1 but parsing goes on, so every bad option is reported.
 * After the loop, more than one server choice fails the command line, then the device-count rules
 * are checked. Unknown or ambiguous words are skipped without a message.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "aDirectory.h"

// Each entry gives the option text, its group, and whether it takes an argument. _apply_command
// and _apply_parameter dispatch on text[1], so within a group that character must tell entries
// apart; case counts, as with -OVERRIDE and -o.
const OptionEntry g_rgOptions[] = {
    {"-B", OPTION_COMMAND, false},   {"-L", OPTION_COMMAND, false},        {"-D", OPTION_COMMAND, false},
    {"-G", OPTION_COMMAND, false},   {"-I", OPTION_COMMAND, false},        {"-U", OPTION_COMMAND, false},
    {"-OVERRIDE", OPTION_COMMAND, false},
    {"-N", OPTION_COMMAND, false},   {"-Y", OPTION_COMMAND, false},        {"-C", OPTION_COMMAND, false},
    {"-J", OPTION_COMMAND, false},   {"-h", OPTION_HELP, false},           {"-H", OPTION_HELP, false},
    {"-n", OPTION_PARAMETER, false}, {"-X", OPTION_PARAMETER, true},       {"-Z", OPTION_PARAMETER, true},
    {"-m", OPTION_PARAMETER, true},  {"-i", OPTION_PARAMETER, true},       {"-b", OPTION_PARAMETER, true},
    {"-d", OPTION_PARAMETER, true},  {"-t", OPTION_PARAMETER, true},       {"-f", OPTION_PARAMETER, true},
    {"-r", OPTION_PARAMETER, true},  {"-s", OPTION_PARAMETER, true},       {"-o", OPTION_PARAMETER, true},
    {"-e", OPTION_PARAMETER, false}, {"-l", OPTION_PARAMETER, true},       {"-k", OPTION_PARAMETER, true},
    {"-u", OPTION_PARAMETER, true},  {"--help", OPTION_HELP, false},       {"--http", OPTION_HTTP, false},
    {"--https", OPTION_HTTPS, false}, {"--version", OPTION_VERSION, false}, {"--json", OPTION_OUTPUT, false},
    {"--all", OPTION_DEVICES, false}, {"--jobs", OPTION_DEVICES, true}, {"--if-newer", OPTION_DEVICES, false},
};
const size_t g_nOptions = sizeof g_rgOptions / sizeof g_rgOptions[0];

namespace {

// The whole text must consist of the allowed digits, otherwise 0 is returned and *end is not set;
// empty text also gives 0, so 0 doubles as failure. For example, "ff" in hex gives 255 with *end
// at the terminator, while "1A" in decimal gives 0.
uint32_t _get_digits_arg(const char* text, const char** end, const char* digits, int base) {
  if (end == nullptr || text == nullptr) return 0;
  size_t length = std::strlen(text);
  if (std::strspn(text, digits) != length) return 0;
  if (length == 0) return 0;
  uint32_t value = static_cast<uint32_t>(std::strtoul(text, nullptr, base));
  *end = text + length;
  return value;
}

size_t _leading_hyphens(const char* text, size_t length) {
  size_t n = 0;
  while (n < length && text[n] == '-') ++n;
  return n;
}

// The table entry for an option word: an exact match, else the one entry with
// the same number of leading hyphens that the word is a proper prefix of.
const OptionEntry* _find_option(const std::string& word) {
  for (size_t i = 0; i < g_nOptions; ++i) {
    if (word == g_rgOptions[i].text) return &g_rgOptions[i];
  }
  // Prefixes match only with the same number of leading hyphens. "--j" resolves to "--jobs" and
  // "-OV" to "-OVERRIDE"; "--h" fits --help, --http and --https, so it is ambiguous.
  size_t hyphens = _leading_hyphens(word.data(), word.size());
  const OptionEntry* found = nullptr;
  for (size_t i = 0; i < g_nOptions; ++i) {
    const char* text = g_rgOptions[i].text;
    size_t length = std::strlen(text);
    // Entries no longer than the word are passed over; an exact match was already found in the
    // first loop.
    if (_leading_hyphens(text, length) != hyphens || length <= word.size()) continue;
    if (word.compare(0, word.size(), text, word.size()) != 0) continue;
    // A second candidate makes the word ambiguous, and the caller then skips it.
    if (found != nullptr) return nullptr;  // ambiguous
    found = &g_rgOptions[i];
  }
  return found;
}

// For "" or "0", the check stops at the terminator before reading further.
bool _has_hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// -d and -r: hexadecimal, an optional 0x prefix, 0 is never a device.
int _parse_serial(UpdaterDisplayInterface& display, const char* arg, uint32_t& field, const char* prefix_note,
                  const char* error_format) {
  // The prefix is stripped and noted in the debug log, so "0x1f" and "1f" both give 31.
  if (_has_hex_prefix(arg)) {
    arg += 2;
    Log::log(DEBUG_Updater, "%s", prefix_note);
  }
  const char* end = nullptr;
  // A zero result covers malformed text, empty text such as a bare "0x", and the value 0; all
  // three are rejected.
  field = _get_hex_arg(arg, &end);
  if (field != 0) return 0;
  display.message(UpdaterDisplayInterface::ERROR, error_format, arg);
  return 1;
}

// -d and -r: a comma-separated list, and the option given again, add to the
// devices; one given twice is taken once, where it first appeared.
int _parse_serial_list(UpdaterDisplayInterface& display, const char* arg, std::vector<uint32_t>& list,
                       const char* prefix_note, const char* error_format) {
  // Empty items are parsed too: "A,,B" reports an error for the empty item and sets status 1, yet
  // A and B are still added. "A,a" adds one device, since both give 10.
  int status = 0;
  const std::string text = arg;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint32_t serial = 0;
    if (_parse_serial(display, item.c_str(), serial, prefix_note, error_format) != 0) status = 1;
    else if (std::find(list.begin(), list.end(), serial) == list.end()) list.push_back(serial);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return status;
}

// Only the leading letters are compared, so "TCPIP" and anything else starting with "TCP" both
// select TCP/IP. transport_given is set even when the value is rejected.
int _parse_transport(UpdaterDisplayInterface& display, const char* arg, Parameters& params) {
  params.transport_given = true;
  if (std::strncmp(arg, "USB", 3) == 0) {
    params.transport = linkTypeUSB;
  } else if (std::strncmp(arg, "TCP", 3) == 0) {
    params.transport = linkTypeTCPIP;
  } else if (std::strncmp(arg, "RECOVER", 7) == 0) {
    params.transport = linkTypeRecover;
  } else {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", arg);
    params.transport = linkTypeUnset;
    return 1;
  }
  return 0;
}

// -X: a malformed mask is reported but does not fail the command line.
void _parse_debug_mask(UpdaterDisplayInterface& display, const OptionEntry& option, const char* arg,
                       Parameters& params) {
  // With trailing characters, the partially parsed value stays in params but is never activated,
  // and since the function returns nothing, status is not affected.
  params.debug_mask_given = true;
  char* rest = nullptr;
  int base = _has_hex_prefix(arg) ? 16 : 10;
  params.debug_mask = static_cast<uint32_t>(std::strtoul(arg, &rest, base));
  if (rest != nullptr && *rest != '\0') {
    display.message(UpdaterDisplayInterface::ERROR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                    option.text, rest);
    return;
  }
  Log::ActivatePackage(params.debug_mask);
}

// A table command with no case here, -Y among them, is reported as unhandled and sets status 1.
int _apply_command(UpdaterDisplayInterface& display, const OptionEntry& option, Parameters& params) {
  switch (option.text[1]) {
    case 'B': params.commands.Set(CMD_LIST_BUILDS); break;
    case 'L': params.commands.Set(CMD_LIST_LOCAL); break;
    case 'D': params.commands.Set(CMD_DISCOVER); break;
    case 'G': params.commands.Set(CMD_GET); break;
    case 'I': params.commands.Set(CMD_INFO); break;
    case 'U': params.commands.Set(CMD_UPDATE); break;
    case 'O': params.override = true; break;
    case 'N': params.commands.Set(CMD_FINGERPRINT); break;
    case 'C': params.commands.Set(CMD_CHECK); break;
    case 'J': params.commands.Set(CMD_JWT); break;
    default:
      display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]", option.text);
      return 1;
  }
  return 0;
}

int _apply_parameter(UpdaterDisplayInterface& display, const OptionEntry& option, const char* arg,
                     Parameters& params) {
  // The digit helpers return 0 when end is null, so a real pointer is passed even though the end
  // position is never read.
  const char* end = nullptr;
  switch (option.text[1]) {
    case 'n': params.flag_n = true; break;
    case 'e': params.echo = true; break;
    case 'X': _parse_debug_mask(display, option, arg, params); break;
    case 'Z': params.commands.Set(CMD_Z); break;
    // True only when the argument starts with '1' or with "true"; anything else gives false.
    case 'm': params.uei_bytes_load = arg[0] == '1' || std::strncmp(arg, "true", 4) == 0; break;
    case 'i': params.store_dir = arg; break;
    // A non-decimal build number becomes "0".
    case 'b': params.build = std::to_string(_get_int_arg(arg, &end)); break;
    case 'o': params.baud_rate = _get_int_arg(arg, &end); break;
    case 'f': params.bird_file = arg; break;
    case 's': params.serial_port = arg; break;
    case 'l': params.log_message = arg; break;
    case 'k': params.log_file = arg; break;
    case 't': return _parse_transport(display, arg, params);
    // serial_number mirrors the first entry of the whole list: "-d A,B -d C" gives the list A,B,C
    // and serial_number 0xA.
    case 'd': {
      const int status = _parse_serial_list(display, arg, params.serial_numbers, "Discarding '0x' serial number prefix\n",
                                            "Invalid serial number obtained from argument [%s]");
      if (!params.serial_numbers.empty()) params.serial_number = params.serial_numbers.front();
      return status;
    }
    case 'r': {
      const int status =
          _parse_serial_list(display, arg, params.router_serials, "Discarding '0x' router serial number prefix\n",
                             "Invalid router serial number obtained from argument [%s]");
      if (!params.router_serials.empty()) params.router_serial = params.router_serials.front();
      return status;
    }
    default:
      display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]", option.text);
      return 1;
  }
  return 0;
}

// --all, --jobs N (1 or more) and --if-newer.
int _apply_devices_option(UpdaterDisplayInterface& display, const OptionEntry& option, const char* arg,
                          Parameters& params) {
  // Prefixes were resolved to a table entry before this call, so option.text is always the full
  // option name.
  const std::string name = option.text;
  if (name == "--all") {
    params.all_devices = true;
  } else if (name == "--if-newer") {
    params.if_newer = true;
  } else {
    const char* end = nullptr;
    // A result of 0 covers non-decimal text, empty text and "0". Arguments longer than 6
    // characters are refused, which caps the value at 999999; "16" is accepted, while "1000000"
    // and "8x" are rejected.
    const uint32_t jobs = _get_int_arg(arg, &end);
    if (jobs == 0 || std::strlen(arg) > 6) {
      display.message(UpdaterDisplayInterface::ERROR, "Invalid number of jobs [%s]: give a number from 1 up", arg);
      return 1;
    }
    params.jobs = jobs;
  }
  return 0;
}

// Several devices are for an update (-U, with -G their builds are downloaded
// first); the commands that answer for one device, and recovery, take one.
int _check_devices(UpdaterDisplayInterface& display, const Parameters& params) {
  if (params.all_devices && !params.serial_numbers.empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "Give the devices with -d or choose --all, not both");
    return 1;
  }
  // A single -d device behind a single -r router still counts as one device.
  const bool several = params.serial_numbers.size() > 1 || params.router_serials.size() > 1;
  if (!several && !params.all_devices) return 0;
  const CommandsClass& c = params.commands;
  // With no command given, only usage will be shown, so there is nothing to check.
  if (!c.IsSet(ANY_COMMAND_MASK)) return 0;  // usage only
  // For example, "-G -U -d A,B" passes, "-I -d A,B" fails because -U is missing, and "-U --all -t
  // RECOVER" fails because of the recovery transport.
  const bool single = c.IsSet(CMD_DISCOVER | CMD_LIST_BUILDS | CMD_LIST_LOCAL | CMD_JWT) ||
                      !c.IsSet(CMD_UPDATE) || params.transport == linkTypeRecover;
  if (!single) return 0;
  display.message(UpdaterDisplayInterface::ERROR, "Several devices%s can only be updated (-U, or -G -U)",
                  params.all_devices ? " (--all)" : "");
  return 1;
}

// The text after the last '/' or '\\': "./u" gives "u", and "C:\\tools\\x.exe" gives "x.exe".
std::string _program_name(const char* argv0) {
  if (argv0 == nullptr) return std::string();
  const char* name = argv0;
  for (const char* p = argv0; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

}  // namespace

// Accepts no prefix, because 'x' is not a hex digit, so "0x10" gives 0; callers strip the prefix
// first.
uint32_t _get_hex_arg(const char* text, const char** end) {
  return _get_digits_arg(text, end, "0123456789ABCDEFabcdef", 16);
}

// A sign is not a digit, so "-5" and "+5" both give 0.
uint32_t _get_int_arg(const char* text, const char** end) { return _get_digits_arg(text, end, "0123456789", 10); }

int _validate_params(Parameters&) { return 0; }

int _release_params(Parameters& params) {
  params = Parameters();
  return 0;
}

// Params is reset first, so fields from an earlier parse never carry over; home_dir is filled only
// when the lookup succeeds.
int _get_params(UpdaterDisplayInterface& display, int argc, const char* const argv[], Parameters& params) {
  params = Parameters();
  params.app_name = _program_name(argc > 0 ? argv[0] : nullptr);
  char home[HOME_DIR_CAPACITY] = "";
  if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) params.home_dir = home;

  int status = 0;
  int server_choices = 0;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    // Words that do not start with '-', such as stray values, are ignored.
    if (word == nullptr || word[0] != '-') continue;

    std::string name = word;
    const char* arg = nullptr;
    std::string joined;
    // "--jobs=4" gives name "--jobs" and argument "4"; arg points into joined, which lives until
    // the end of this iteration. "-d=" gives an empty argument, which the serial parser rejects.
    size_t equals = name.find('=');
    if (equals != std::string::npos) {
      joined = name.substr(equals + 1);
      name.resize(equals);
      arg = joined.c_str();
    }

    const OptionEntry* option = _find_option(name);
    if (option == nullptr) continue;
    if (option->takes_argument) {
      if (arg == nullptr) {
        // A missing argument leaves the next word to be parsed on its own.
        if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '-') continue;
        arg = argv[++i];
      }
    } else if (arg != nullptr) {
      continue;
    }

    switch (option->group) {
      case OPTION_HELP:
        params.commands.Set(CMD_HELP);
        params.help = true;
        // Help and version return 0 at once: the words after them are not parsed, the device
        // checks are skipped, and any status gathered so far is dropped.
        return 0;
      case OPTION_VERSION:
        params.version = true;
        return 0;
      case OPTION_OUTPUT:
        params.json = true;
        break;
      case OPTION_DEVICES:
        status |= _apply_devices_option(display, *option, arg, params);
        break;
      case OPTION_HTTP:
        params.server_url = UPDATE_SERVER_HTTP_URL;
        ++server_choices;
        break;
      case OPTION_HTTPS:
        params.server_url = UPDATE_SERVER_HTTPS_URL;
        ++server_choices;
        break;
      case OPTION_COMMAND:
        status |= _apply_command(display, *option, params);
        break;
      case OPTION_PARAMETER:
        // -u sits in the parameter group but counts as a server choice, like --http and --https.
        if (option->text[1] == 'u') {
          params.server_url = arg;
          ++server_choices;
        } else {
          status |= _apply_parameter(display, *option, arg, params);
        }
        break;
    }
  }

  // "--https -u host:1" makes two choices and fails, and so does "--http --http".
  if (server_choices > 1) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Multiple update server URLs specified. Choose one of: --https, --http, or -u <host:port>.");
    status = 1;
  }

  // The device rules are checked only when every option parsed cleanly.
  if (status == 0 && !params.commands.IsSet(CMD_HELP)) status = _check_devices(display, params);

  // The arguments are logged after the loop, once any -X mask on the line has been applied.
  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.app_name.c_str());
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] != nullptr ? argv[i] : "");

  if (status == 0) status = _validate_params(params);
  return status;
}
