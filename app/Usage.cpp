#include "Usage.h"

#include <cstdio>
#include <initializer_list>

#include "ServerDefaults.h"

namespace {

// One entry: five spaces, the option in 25 columns, "- " and the first line;
// further lines are indented to the same column.
void _entry(const char* option, std::initializer_list<const char*> lines, bool blank_after = false) {
  // Only the first line of an entry carries the option. Later lines are indented by 32 spaces: 5
  // leading spaces, a 25-column option field and the two characters of "- ". That puts them
  // exactly under the first line's text. %-25s pads a short option but does not cut a long one, so
  // an option over 25 characters pushes its own first line further right.
  bool first = true;
  for (const char* line : lines) {
    if (first) {
      std::fprintf(stderr, "     %-25s- %s\n", option, line);
    } else if (*line == '\0') {
      std::fputs("\n", stderr);
    } else {
      std::fprintf(stderr, "%32s%s\n", "", line);
    }
    first = false;
  }
  // blank_after adds one empty line after the entry, separating it from the next group of options.
  if (blank_after) std::fputs("\n", stderr);
}

// Prints the parameters first, then the commands, each section under its own heading. Related
// entries are kept together by the blank_after flag instead of separate headings.
void _parameters_and_commands() {
  std::fputs("  Parameters to commands:\n", stderr);
  _entry("-i <telmorix_directory>",
         {"The Telmorix directory used for storage of", "firmware files. [Default: ~/.telmorix ]."}, true);
  _entry("-b <build number>", {"Build version of the firmware to transfer.", "[Default: latest version available]."},
         true);
  _entry("-d <device>", {"Device serial number of the device to access.", "-U takes several: -d A,B or -d repeated."});
  _entry("-t <transport type>", {"communications method [USB,TCP,RECOVER]."});
  _entry("-f <bird file>", {"Firmware file to be transferred to device."});
  _entry("-r <router serial>", {"indirect connection through router device"});
  _entry("--all", {"-U: every device found on the transport (-t,", "default USB and TCP) or behind the routers (-r)."});
  _entry("--jobs <n>", {"-U with several devices: at most n at a time.", "[Default: 16, of which 8 over USB]."});
  _entry("--if-newer", {"-U: leave a device that already runs the chosen", "build, or a newer one, as it is."});
  _entry("-s <serial port>", {"name of serial port to use for recovery"});
  _entry("-o <baud rate>", {"baud rate for serial port (2400, 4800, 9600,", "19200, 38400, 57600, 115200, 230400)"},
         true);
  _entry("--json",
         {"Print the result as one JSON document on standard", "output; messages go to standard error."}, true);

  std::fputs("  Commands:\n", stderr);
  _entry("-B", {"list the Builds available for given device."});
  _entry("-L", {"list the local Builds available for given device."});
  _entry("-D", {"Discover devices that are currently connected."}, true);
  _entry("-G",
         {"Get build file from the Telmorix server and", "store on local machine for download to device.",
          "Must specify a specific device [\"-d\" option].", "Default is to obtain the latest build for the",
          "given device, override with \"-b\" option."},
         true);
  _entry("-U",
         {"Update the firmware on device specified.", "Must specify a specific device [\"-d\" option].",
          "Default is to download the latest build for the", "given device, override with \"-b\" option or",
          "specify specific BIRD file using \"-f\" option."},
         true);
  _entry("-J", {"Get a JWT containing the devices software features"}, true);
  _entry("-H or -h", {"Display extended usage information."}, true);
  _entry("--version", {"Print the version line and exit."}, true);
  // The server URL macros are joined with the surrounding literals at compile time, so the help
  // always shows the URLs built into the program.
  _entry("--http", {"Use HTTP for the update server (" UPDATE_SERVER_HTTP_URL ")"});
  _entry("--https",
         {"Use HTTPS for the update server (" UPDATE_SERVER_HTTPS_URL ")",
          "Recommended; HTTPS will be the default in the next major version."},
         true);
}

// Holds the options kept out of the ordinary help. _display_usage prints it only when both full
// and extended are true.
void _extended() {
  std::fputs("  Extended Parameters:\n", stderr);
  _entry("-e", {"echoing of bytes enabled during recovery."});
  _entry("-m", {"Attemps to use UEIBytes for faster loading"});
  _entry("-l 'log message'", {"message to place in device history log"});
  _entry("-k <filename>", {"log messages written into given filename", "Default:[APP.log]"});
  _entry("-u <host:port>", {"The hostname and port of the update server", "Default: " UPDATE_SERVER_HOST_PORT}, true);

  std::fputs("  Extended Commands:\n", stderr);
  _entry("-I",
         {"View stored device information.", "Must either use DISCOVER command [\"-D\"] or",
          "specify a specific device [\"-d\" option]."},
         true);
  _entry("-OVERRIDE",
         {"Override the model checks for BIRD firmware files.", "This option should only be used when authorized by",
          "Telmorix development engineers."},
         true);
  _entry("-N", {"Get fingerprint from a device, requires -s"}, true);
  // The mask lines are printed exactly as written, one per line. The empty strings between them
  // become blank lines that group related bits.
  _entry("-X <BIT_MASK>",
         {"Bitmask for Logging",
          "DEBUG_Updater      = 0x00000001", "DEBUG_History      = 0x00000002",
          "DEBUG_Attributes   = 0x00000004", "DEBUG_BirdFile     = 0x00000008", "",
          "DEBUG_Network      = 0x00000010", "DEBUG_ServerComm   = 0x00000020", "",
          "DEBUG_Network      = 0x00000100", "DEBUG_Network_SR   = 0x00000200",
          "DEBUG_Network_FIRM = 0x00000400", "",
          "DEBUG_NXPSerial    = 0x00001000", "DEBUG_NXPSerial_E  = 0x00002000",
          "DEBUG_NXPSerial_SR = 0x00004000", "",
          "DEBUG_APP          = 0x00010000", "",
          "DEBUG_iMXSerial    = 0x10000000"},
         true);
  _entry("-C", {"Check the given BIRDFILE"}, true);
}

// Pads the command to 31 columns, so every explanation starts in the same column. For example,
// "-D" is followed by 29 spaces. Explanations here start one column before the _entry
// descriptions.
void _sample(const char* command, const char* explanation) {
  std::fprintf(stderr, "%-31s%s\n", command, explanation);
}

void _samples() {
  std::fputs(" Sample usage:\n", stderr);
  _sample("-D", "Discover devices on all transports");
  _sample("-D -t USB", "Discover devices connected by USB");
  _sample("-D -t USB -d 0F5849A", "Discover a specific device");
  _sample("-G -d 40F5849A", "Get the latest build for the device");
  _sample("-U -d 40F5849A", "Update the device with the latest build");
  _sample("-G -d 40F5849A -b 99528558", "Get build 99528558 for the device");
  _sample("-G -U -d 40F5849A", "Get the latest build and update the device");
  _sample("-U -t RECOVER -s /dev/serial", "Recover a device through a serial port");
  std::fputs("\n Sample usage for network discovery and updates:\n", stderr);
  _sample("-D -r D272031D", "Discover devices behind router D272031D");
  _sample("-G -U -d 2181F0EE -r D272031D", "Get and update a device through the router");
  std::fputs("\n Sample usage for several devices at once:\n", stderr);
  _sample("-U -d 40F5849A,40F5849B", "Update two devices at the same time");
  _sample("-U --all --if-newer", "Update every device not on its latest build");
  _sample("-U --all -r D272031D", "Update every device behind the router");
  std::fputs("\n", stderr);
}

}  // namespace

// The version, its text and the build date are joined from macros into a single literal at compile
// time. The line then goes through the display like any other INFO message.
void _display_app_version(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::INFO, "%s (%s)", UPDATER_APP_NAME,
                  "Version: " UPDATER_VERSION_TEXT " " UPDATER_BUILD_DATE);
}

void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::INFO, "Copyright (c) 2014-2026 Telmorix. All rights reserved.");
}

// The synopsis is always printed. With full false nothing else follows, even when extended is
// true. With full true and extended false the output is the synopsis, then parameters and
// commands, then the samples. With both true the extended section is inserted before the samples.
void _display_usage(bool extended, bool full) {
  std::fprintf(stderr,
               "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
               "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
               "  Quorvelle Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n",
               UPDATER_APP_NAME);
  if (full) _parameters_and_commands();
  if (full && extended) _extended();
  if (full) _samples();
}
