// Console display and debug log.
// labels: threads
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CLI_Display.h"
#include "Log.h"
#include "RecordingDisplay.h"

namespace {

// Runs `body` with `fd` (standard output or error) pointing at `target`.
void with_fd_redirected(int fd, int target, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  int saved = dup(fd);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(target, fd), 0);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved, fd);
  close(saved);
}

std::string read_file(FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// A pseudo-terminal in raw mode, so the bytes read back are the bytes written.
class Terminal {
 public:
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }

  // Everything `body` writes to standard output while it is this terminal.
  // A marker written after it ends the capture: the terminal keeps byte order.
  std::string capture(const std::function<void()>& body) {
    with_fd_redirected(STDOUT_FILENO, slave_, body);
    static const std::string kMarker = "\x01<end>";
    if (write(slave_, kMarker.data(), kMarker.size()) != static_cast<ssize_t>(kMarker.size())) return "<write failed>";
    std::string text;
    while (text.size() < kMarker.size() || text.compare(text.size() - kMarker.size(), kMarker.size(), kMarker) != 0) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return "<timed out>" + text;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return "<read failed>" + text;
      text.append(buf, static_cast<size_t>(n));
    }
    text.resize(text.size() - kMarker.size());
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

const std::string kClear = "\r" + std::string(88, ' ') + "\r";

}  // namespace

TEST(DisplayMessage, RoutesLevelsAndFormats) {
  RecordingDisplay display;
  display.message(UpdaterDisplayInterface::INFO, "device %08X build %u", 0x40F5849Au, 42u);
  display.message(UpdaterDisplayInterface::ERROR, "failed [%s]", "x");
  ASSERT_EQ(display.infos.size(), 1u);
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.infos[0], "device 40F5849A build 42");
  EXPECT_EQ(display.errors[0], "failed [x]");
}

TEST(DisplayMessage, LongTextIsCutTo2047Characters) {
  RecordingDisplay display;
  std::string long_text(3000, 'a');
  long_text[2046] = 'Z';
  display.message(UpdaterDisplayInterface::ERROR, "%s", long_text.c_str());
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.errors[0].size(), 2047u);
  EXPECT_EQ(display.errors[0].back(), 'Z');
}

TEST(DisplayMessage, MutedDisplayPrintsNothingAtEitherLevel) {
  RecordingDisplay display;
  display.mute_messages(true);
  display.message(UpdaterDisplayInterface::INFO, "quiet");
  display.message(UpdaterDisplayInterface::ERROR, "quiet");
  EXPECT_TRUE(display.infos.empty());
  EXPECT_TRUE(display.errors.empty());
  display.mute_messages(false);
  display.message(UpdaterDisplayInterface::INFO, "loud");
  EXPECT_EQ(display.infos.size(), 1u);
}

TEST(CLIDisplay, RedirectedOutputGetsMessagesButNoProgressOrSpinner) {
  CLI_Display display;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  with_fd_redirected(STDERR_FILENO, fileno(err), [&] {
    with_fd_redirected(STDOUT_FILENO, fileno(out), [&] {
      display.display_progress(true);
      display.update_progress(0.5, nullptr);
      display.update_progress(1.0, "Load");
      display.display_progress(false);
      display.update_spinner(true, "Downloading");
      display.update_spinner(false, "Downloading");
      display.message(UpdaterDisplayInterface::INFO, "to stdout %d", 1);
      display.message(UpdaterDisplayInterface::ERROR, "to stderr %d", 2);
    });
  });
  EXPECT_EQ(read_file(out), "to stdout 1\n");
  EXPECT_EQ(read_file(err), "to stderr 2\n");
  std::fclose(out);
  std::fclose(err);
}

TEST(CLIDisplay, ProgressBarOnTerminal) {
  Terminal term;
  ASSERT_TRUE(term.ok());
  CLI_Display display;

  EXPECT_EQ(term.capture([&] { display.update_progress(1.0, nullptr); }),
            "\r[" + std::string(69, '=') + "> ] (100% ) ");
  EXPECT_EQ(term.capture([&] { display.update_progress(0.0, nullptr); }),
            "\r[>" + std::string(68, ' ') + "] (  0% ) ");
  // With a label the bar is 69 - 4 - 4 = 61 wide: 30 filled at one half.
  EXPECT_EQ(term.capture([&] { display.update_progress(0.5, "Load"); }),
            "\r (Load) [" + std::string(30, '=') + ">" + std::string(30, ' ') + "] ( 50% ) ");
  // Out-of-range fractions stay inside the bar.
  EXPECT_EQ(term.capture([&] { display.update_progress(7.5, nullptr); }),
            "\r[" + std::string(69, '=') + "> ] (100% ) ");
  EXPECT_EQ(term.capture([&] { display.update_progress(std::nan(""), nullptr); }),
            "\r[>" + std::string(68, ' ') + "] (  0% ) ");
  // A label wider than the bar leaves an empty bar rather than a runaway line.
  std::string wide(80, 'w');
  EXPECT_EQ(term.capture([&] { display.update_progress(0.5, wide.c_str()); }),
            "\r (" + wide + ") [> ] ( 50% ) ");

  EXPECT_EQ(term.capture([&] { display.display_progress(true); }), "");
  EXPECT_EQ(term.capture([&] { display.display_progress(false); }), kClear);
}

TEST(CLIDisplay, SpinnerCyclesThroughEightFramesOnTerminal) {
  Terminal term;
  ASSERT_TRUE(term.ok());
  CLI_Display display;
  const char* frames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

  std::vector<std::string> seen;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(term.capture([&] { display.update_spinner(true, i % 2 ? "Downloading" : nullptr); }));
  }
  // The frame counter is shared by all displays, so find where this run started.
  int start = -1;
  for (int k = 0; k < 8 && start < 0; ++k) {
    if (seen[0] == std::string("\r ") + frames[k] + "      \r" && seen[1] == std::string("\r (Downloading) ") +
                                                                                   frames[(k + 1) % 8] + "      \r") {
      start = k;
    }
  }
  ASSERT_GE(start, 0) << "unexpected first frames";
  for (int i = 0; i < 9; ++i) {
    std::string dots = frames[(start + i) % 8];
    std::string expected = i % 2 ? "\r (Downloading) " + dots + "      \r" : "\r " + dots + "      \r";
    EXPECT_EQ(seen[i], expected) << "call " << i;
  }
  EXPECT_EQ(term.capture([&] { display.update_spinner(false, "Downloading"); }), kClear);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::timestamped = false;
    Log::SetOutput(out_);
  }
  void TearDown() override {
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::timestamped = false;
    std::fclose(out_);
  }
  std::string written() { return read_file(out_); }
  FILE* out_ = nullptr;
};

TEST_F(LogTest, PackagesGateLinesAndMaskZeroAlwaysWrites) {
  Log::log(DEBUG_Updater, "hidden %d\n", 1);
  Log::log(0, "always %d\n", 2);
  Log::ActivatePackage(DEBUG_Updater | DEBUG_APP);
  Log::log(DEBUG_Updater, "shown %d\n", 3);
  Log::log(DEBUG_ServerComm, "other package\n");
  Log::log(DEBUG_ServerComm | DEBUG_APP, "any shared bit\n");
  Log::DeactivatePackage(DEBUG_Updater);
  Log::log(DEBUG_Updater, "hidden again\n");
  Log::log(DEBUG_APP, "still on");
  EXPECT_EQ(written(), "always 2\nshown 3\nany shared bit\nstill on");
}

TEST_F(LogTest, LongLineIsCutAndNothingIsWrittenWithoutOutput) {
  std::string long_text(5000, 'b');
  Log::log(0, "%s", long_text.c_str());
  EXPECT_EQ(written(), std::string(2047, 'b'));

  Log::SetOutput(nullptr);
  Log::log(0, "lost\n");  // must not crash
  Log::SetOutput(out_);
  EXPECT_EQ(written(), std::string(2047, 'b'));
}

TEST_F(LogTest, TimestampPrefixOnlyForLongFormats) {
  Log::timestamped = true;
  Log::log(0, "short %d\n", 1);
  Log::log(0, "a longer format line\n");
  std::string text = written();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("short 1\n[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2} \\| a longer format line\n")))
      << text;
}

// The download thread logs while the main thread may still switch packages on.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  Log::ActivatePackage(DEBUG_ServerComm);
  std::thread writer([] {
    for (int i = 0; i < 200; ++i) Log::log(DEBUG_ServerComm, "server line %03d\n", i);
  });
  for (int i = 0; i < 200; ++i) {
    Log::ActivatePackage(DEBUG_APP);
    Log::log(DEBUG_APP, "main line %03d\n", i);
  }
  writer.join();
  std::string text = written();
  int server = 0, main_lines = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (std::regex_match(line, std::regex("server line [0-9]{3}"))) ++server;
    else if (std::regex_match(line, std::regex("main line [0-9]{3}"))) ++main_lines;
    else ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(server, 200);
  EXPECT_EQ(main_lines, 200);
}
