// Command-line parsing into Parameters.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "Log.h"
#include "RecordingDisplay.h"

namespace {

struct Parsed {
  int status = -1;
  Parameters params;
  RecordingDisplay display;
};

// Builds argv as the program path followed by the words, so argc is always at least 1 here; the
// c_str() pointers stay valid because `words` outlives the _get_params call.
void parse(Parsed& out, const std::vector<std::string>& words, const char* argv0 = "/usr/local/bin/updater") {
  std::vector<const char*> argv{argv0};
  for (const auto& w : words) argv.push_back(w.c_str());
  // The return value lands in status; the table expects 0 for a clean parse and 1 once any error
  // was reported.
  out.status = _get_params(out.display, static_cast<int>(argv.size()), argv.data(), out.params);
}

// One row of the table: the words after the program name, the expected status, every error message
// in the order it is expected, and an optional check of the parsed Parameters (nullptr skips it).
struct Case {
  std::vector<std::string> words;
  int status;
  std::vector<std::string> errors;
  std::function<void(const Parameters&)> check;
};

// Quotes each word so the trace shows empty and spaced words, e.g. {"-d", ""} gives "'-d' '' ".
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += "'" + w + "' ";
  return text;
}

// Every spelling of the serial in the table below (either case, with or without 0x, joined by '='
// or separate) must parse to this value.
const uint32_t kSerial = 0x40F5849A;

void expect_serial(const Parameters& p) { EXPECT_EQ(p.serial_number, kSerial); }

}  // namespace

// The fixture switches every log package off and detaches the log output around each test, so a -X
// parsed in one test cannot leave packages active for the next.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::DeactivatePackage(0xFFFFFFFFu); }
  void TearDown() override {
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::SetOutput(nullptr);
  }
};

TEST_F(CommandLineTest, TableOfCommandLines) {
  // Both the --http/--https clash and a repeated -u expect this same single message.
  const std::string multiple =
      "Multiple update server URLs specified. Choose one of: --https, --http, or -u <host:port>.";
  const std::vector<Case> cases = {
      // Defaults.
      {{}, 0, {}, [](const Parameters& p) {
         // Checking all bits at once proves that no command of any kind was set.
         EXPECT_FALSE(p.commands.IsSet(0xFFFFFFFFu));
         EXPECT_EQ(p.serial_number, 0u);
         EXPECT_EQ(p.transport, linkTypeUSB);
         EXPECT_FALSE(p.transport_given);
         EXPECT_EQ(p.baud_rate, 115200u);
         EXPECT_EQ(p.server_url, "http://127.0.0.1:8570/cgi/u");
         EXPECT_EQ(p.log_mode, "a+");
         EXPECT_EQ(p.log_file, "Updater.log");
         EXPECT_TRUE(p.uei_bytes_load);
         EXPECT_TRUE(p.build.empty());
         EXPECT_TRUE(p.store_dir.empty());
         EXPECT_EQ(p.app_name, "updater");
         EXPECT_FALSE(p.home_dir.empty());
       }},
      // Serial numbers are hexadecimal with or without a prefix, joined or separate.
      {{"-d", "0x40f5849a"}, 0, {}, expect_serial},
      {{"-d", "0X40F5849A"}, 0, {}, expect_serial},
      {{"-d=40F5849A"}, 0, {}, expect_serial},
      {{"-d", "40F5849A"}, 0, {}, expect_serial},
      {{"-d", "40F5849G"}, 1, {"Invalid serial number obtained from argument [40F5849G]"},
       [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0u); }},
      {{"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
      {{"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
      {{"-d="}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
      {{"-r", "0xD272031D"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.router_serial, 0xD272031Du); }},
      {{"-r", "zz"}, 1, {"Invalid router serial number obtained from argument [zz]"}, nullptr},
      // Several devices: lists and repetition add up, each device once, in order.
      {{"-U", "-d", "40F5849A,0x1", "-d", "2", "-d", "1"}, 0, {}, [](const Parameters& p) {
         // "40F5849A,0x1" adds kSerial and 1, "-d 2" adds 2, and the repeated "-d 1" is dropped,
         // giving {kSerial, 1, 2}; serial_number keeps the first device.
         EXPECT_EQ(p.serial_numbers, (std::vector<uint32_t>{kSerial, 1, 2}));
         EXPECT_EQ(p.serial_number, kSerial);
       }},
      {{"-U", "-d", "1,zz,,3"}, 1,
       {"Invalid serial number obtained from argument [zz]", "Invalid serial number obtained from argument []"},
       nullptr},
      {{"-U", "--all", "-r", "A,B", "-r", "C", "--jobs", "3", "--if-newer"}, 0, {}, [](const Parameters& p) {
         EXPECT_TRUE(p.all_devices);
         // Router serials are read as hex too, so "A,B" and "C" give 0xA, 0xB and 0xC, and
         // router_serial takes the first.
         EXPECT_EQ(p.router_serials, (std::vector<uint32_t>{0xA, 0xB, 0xC}));
         EXPECT_EQ(p.router_serial, 0xAu);
         EXPECT_EQ(p.jobs, 3u);
         EXPECT_TRUE(p.if_newer);
       }},
      {{"-U", "-d", "1,2", "--jobs", "0"}, 1, {"Invalid number of jobs [0]: give a number from 1 up"}, nullptr},
      {{"-U", "-d", "1,2", "--jobs=x"}, 1, {"Invalid number of jobs [x]: give a number from 1 up"}, nullptr},
      {{"-U", "--all", "-d", "1"}, 1, {"Give the devices with -d or choose --all, not both"}, nullptr},
      // ... and are for updates alone.
      {{"-G", "-d", "1,2"}, 1, {"Several devices can only be updated (-U, or -G -U)"}, nullptr},
      {{"-D", "-U", "--all"}, 1, {"Several devices (--all) can only be updated (-U, or -G -U)"}, nullptr},
      {{"-U", "-t", "RECOVER", "-d", "1,2"}, 1, {"Several devices can only be updated (-U, or -G -U)"}, nullptr},
      {{"-G", "-U", "-d", "1,2"}, 0, {}, nullptr},
      {{"-d", "1,2"}, 0, {}, nullptr},  // no command: the usage
      // Transports by case-sensitive prefix.
      {{"-t", "USB"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, linkTypeUSB); EXPECT_TRUE(p.transport_given); }},
      {{"-t", "TCP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, linkTypeTCPIP); }},
      {{"-t", "TCPIP"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, linkTypeTCPIP); }},
      {{"-t", "RECOVER"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.transport, linkTypeRecover); }},
      {{"-t", "usb"}, 1, {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
       [](const Parameters& p) { EXPECT_EQ(p.transport, linkTypeUnset); EXPECT_TRUE(p.transport_given); }},
      {{"-t", "RECOVE"}, 1, {"Invalid transport type:[RECOVE]\nMust be one of the following: USB, TCPIP, RECOVER"}, nullptr},
      // Update server choices.
      {{"--https"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.server_url, "https://127.0.0.1:8570/cgi/u"); }},
      {{"--http"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.server_url, "http://127.0.0.1:8570/cgi/u"); }},
      {{"-u", "updates.example:9000"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.server_url, "updates.example:9000"); }},
      {{"--http", "--https"}, 1, {multiple}, nullptr},
      {{"-u", "a", "-u", "b"}, 1, {multiple}, nullptr},
      // Unknown, unhandled, ambiguous and malformed options.
      {{"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
      {{"-a", "stray", "-U"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.commands.IsSet(CMD_UPDATE)); }},
      {{"-U", "-d"}, 0, {}, [](const Parameters& p) {
         EXPECT_TRUE(p.commands.IsSet(CMD_UPDATE));
         EXPECT_EQ(p.serial_number, 0u);
       }},
      {{"-d", "-U"}, 0, {}, [](const Parameters& p) {
         // A -d whose next word is an option does not take that option as its value: -U still
         // counts as the update command and the serial stays 0, with no error.
         EXPECT_TRUE(p.commands.IsSet(CMD_UPDATE));
         EXPECT_EQ(p.serial_number, 0u);
       }},
      {{"-d123"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.serial_number, 0u); }},
      {{"-U=1"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.commands.IsSet(CMD_UPDATE)); }},
      {{"-O"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.override); EXPECT_FALSE(p.commands.IsSet(0xFFFFFFFFu)); }},
      {{"-OVER"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.override); }},
      {{"-OVERRIDEX"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.override); }},
      {{"--h"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.help); }},
      {{"--htt", "-u", "x"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.server_url, "x"); }},
      {{"-", "--"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.commands.IsSet(0xFFFFFFFFu)); }},
      // Help stops parsing at once.
      {{"--he"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.help); EXPECT_TRUE(p.commands.IsSet(CMD_HELP)); }},
      {{"-H", "-d", "0", "-Y"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.help); }},
      {{"-X", "1", "-h"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.debug_mask_given); EXPECT_TRUE(p.help); }},
      {{"-h", "-X", "1"}, 0, {}, [](const Parameters& p) {
         // With -h first, the -X after it is never read, so no debug package is switched on.
         EXPECT_FALSE(p.debug_mask_given);
         EXPECT_FALSE(Log::IsActive(DEBUG_Updater));
       }},
      // Debug masks.
      {{"-X", "0x10001"}, 0, {}, [](const Parameters& p) {
         // The mask value is stored as given, and its bits switch on more than one log package.
         EXPECT_EQ(p.debug_mask, 0x10001u);
         EXPECT_TRUE(Log::IsActive(DEBUG_APP));
         EXPECT_TRUE(Log::IsActive(DEBUG_Updater));
       }},
      {{"-X", "12z"}, 0, {"Invalid format for \"-X\" parameter, unprocessed characters [z]"}, [](const Parameters& p) {
         // A bad -X value reports an error but leaves the status at 0, marks the mask as given and
         // activates no package.
         EXPECT_TRUE(p.debug_mask_given);
         EXPECT_FALSE(Log::IsActive(0xFFFFFFFFu));
       }},
      {{"-X", "1", "-X=4"}, 0, {}, [](const Parameters& p) {
         // A later -X replaces the stored mask (4), yet the package switched on by the earlier -X
         // 1 stays active, so activation adds up across -X options.
         EXPECT_EQ(p.debug_mask, 4u);
         EXPECT_TRUE(Log::IsActive(DEBUG_Updater));
         EXPECT_TRUE(Log::IsActive(DEBUG_Attributes));
       }},
      // Numbers that are not all digits quietly become 0.
      {{"-b", "99528558", "-o", "9600"}, 0, {}, [](const Parameters& p) {
         EXPECT_EQ(p.build, "99528558");
         EXPECT_EQ(p.baud_rate, 9600u);
       }},
      {{"-b", "12a", "-o", "fast"}, 0, {}, [](const Parameters& p) {
         // The build is kept as text, but a value that is not all digits becomes "0", as the baud
         // rate becomes 0.
         EXPECT_EQ(p.build, "0");
         EXPECT_EQ(p.baud_rate, 0u);
       }},
      // UEIBytes switch.
      {{"-m", "1"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes_load); }},
      {{"-m", "truex"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes_load); }},
      {{"-m", "0"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
      {{"-m", "tru"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
      // Text options and flags.
      {{"-i", "/tmp/x", "-f", "a.bird", "-s", "/dev/ttyS0", "-l", "log me", "-k", "k.log", "-n", "-e", "-Z", "5"},
       0, {}, [](const Parameters& p) {
         // Text options are copied as given, including the space in "log me".
         EXPECT_EQ(p.store_dir, "/tmp/x");
         EXPECT_EQ(p.bird_file, "a.bird");
         EXPECT_EQ(p.serial_port, "/dev/ttyS0");
         EXPECT_EQ(p.log_message, "log me");
         EXPECT_EQ(p.log_file, "k.log");
         EXPECT_TRUE(p.flag_n);
         EXPECT_TRUE(p.echo);
         // -Z takes "5" as its value, and CMD_Z is then the only command bit.
         EXPECT_EQ(p.commands.Value(), static_cast<uint32_t>(CMD_Z));
       }},
      {{"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J"}, 0, {}, [](const Parameters& p) {
         // Each of these nine flags sets its own command bit, and the bits accumulate in one
         // value.
         EXPECT_EQ(p.commands.Value(), 0x37Fu);
       }},
      // Several errors are all reported in one run.
      {{"-d", "0", "-t", "usb", "-Y"}, 1,
       {"Invalid serial number obtained from argument [0]",
        "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER", "Unhandled command: [-Y]"},
       nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.words));
    // Cases such as -X activate log packages; switching them all off per row keeps the IsActive
    // checks of later rows independent of earlier ones.
    Log::DeactivatePackage(0xFFFFFFFFu);
    // A fresh Parsed per row, so errors from one row never show up in the next row's display.
    Parsed out;
    parse(out, c.words);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.display.errors, c.errors);
    // Parsing is expected to report only errors, never info messages.
    EXPECT_TRUE(out.display.infos.empty());
    if (c.check) c.check(out.params);
  }
}

// Parsing into the same Parameters a second time must give the defaults again, not leftovers from
// the first parse.
TEST_F(CommandLineTest, ReparsingResetsEveryField) {
  Parsed out;
  parse(out, {"-U", "-d", "40F5849A", "-t", "TCP", "--https", "-OVERRIDE", "-m", "0", "-b", "7"});
  ASSERT_EQ(out.status, 0);
  parse(out, {});
  EXPECT_FALSE(out.params.commands.IsSet(0xFFFFFFFFu));
  EXPECT_EQ(out.params.serial_number, 0u);
  EXPECT_EQ(out.params.transport, linkTypeUSB);
  EXPECT_EQ(out.params.server_url, "http://127.0.0.1:8570/cgi/u");
  EXPECT_FALSE(out.params.override);
  EXPECT_TRUE(out.params.uei_bytes_load);
  EXPECT_TRUE(out.params.build.empty());
}

TEST_F(CommandLineTest, ProgramNameIsTheLastPathComponent) {
  Parsed out;
  // Backslashes count as path separators, as do forward slashes (the default argv0).
  parse(out, {}, "C:\\tools\\updater.exe");
  EXPECT_EQ(out.params.app_name, "updater.exe");
  parse(out, {}, "updater");
  EXPECT_EQ(out.params.app_name, "updater");
  // No argv[0] at all must not crash the parser.
  RecordingDisplay display;
  Parameters params;
  // argc 0 with a null argv parses cleanly to status 0, leaving app_name empty.
  EXPECT_EQ(_get_params(display, 0, nullptr, params), 0);
  EXPECT_TRUE(params.app_name.empty());
}

TEST_F(CommandLineTest, DebugLinesFollowTheMaskAsItIsParsed) {
  FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  // Debug lines from the parse go to the temporary file instead of the default output.
  Log::SetOutput(log);
  Parsed out;
  // The first prefix is dropped before -X switches the package on; the second after.
  parse(out, {"-r", "0x1", "-X", "0x10001", "-d", "0x2"}, "bin/updater");
  ASSERT_EQ(out.status, 0);
  std::string text;
  // Rewind before reading: after the log's writes the stream position is at the end of the file.
  std::rewind(log);
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) text.append(buf, n);
  std::fclose(log);
  // The parameter dump names the app as the last path component of argv[0], then lists every argv
  // entry tab-indented, program path included; it appears after the prefix line.
  EXPECT_EQ(text,
            "Discarding '0x' serial number prefix\n"
            "\nApplication parameters:[updater]\n\t[bin/updater]\n\t[-r]\n\t[0x1]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x2]\n");
}

// Both readers return 0 and leave `end` null when the text is not entirely valid; on success `end`
// points at the terminating NUL.
TEST(ArgumentNumbers, HexAndDecimalReaders) {
  struct NumberCase {
    const char* text;
    uint32_t hex;
    uint32_t dec;
  };
  const NumberCase cases[] = {
      {"40F5849A", 0x40F5849A, 0}, {"ffffffff", 0xFFFFFFFF, 0}, {"123", 0x123, 123},
      {"", 0, 0},                  {"12G", 0, 0},               {"-1", 0, 0},
      {" 12", 0, 0},               {"0x12", 0, 0},              {"4294967295", 0x94967295, 4294967295u},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    // "0x12" fails here: the hex reader accepts no prefix, and a sign or leading space fails too.
    // "4294967295" read as hex keeps only its low 32 bits, 0x94967295.
    EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex);
    // Expecting a null end for a 0 result also covers the empty string.
    EXPECT_EQ(end, c.hex != 0 ? c.text + std::string(c.text).size() : nullptr);
    end = nullptr;
    EXPECT_EQ(_get_int_arg(c.text, &end), c.dec);
    EXPECT_EQ(end, c.dec != 0 ? c.text + std::string(c.text).size() : nullptr);
  }
  // Without an end pointer nothing is read.
  EXPECT_EQ(_get_hex_arg("ABC", nullptr), 0u);
  EXPECT_EQ(_get_int_arg("123", nullptr), 0u);
}
