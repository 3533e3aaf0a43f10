// Console display and debug log.
// labels: threads
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CLI_Display.h"
#include "DisplayFormat.h"
#include "Log.h"
#include "RecordingDisplay.h"

namespace {

// Runs `body` with `fd` (standard output or error) pointing at `target`.
void with_fd_redirected(int fd, int target, const std::function<void()>& body) {
  // Flush first so output already buffered by stdio reaches the old target and not the redirected
  // one.
  std::fflush(stdout);
  std::fflush(stderr);
  // The saved duplicate restores fd afterwards; if dup or dup2 fails, the ASSERT returns from this
  // helper before body runs.
  int saved = dup(fd);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(target, fd), 0);
  body();
  // Flush again so everything body wrote through stdio lands in the target before fd is switched
  // back.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved, fd);
  close(saved);
}

// Rewinds first, so the whole file is read wherever the stream's position was left.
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
  // The window size given to openpty is the width the display reads from the slave; if openpty
  // fails both descriptors stay -1 and ok() reports it.
  explicit Terminal(int columns = 80) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    termios raw{};
    tcgetattr(slave_, &raw);
    // Raw mode turns off output processing, so "\n" is not expanded to "\r\n" and the captured
    // bytes match what the display wrote.
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  // Changes only the size recorded for the terminal; the tests raise SIGWINCH themselves.
  void resize(int columns) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ioctl(master_, TIOCSWINSZ, &size);
  }

  // Everything `body` writes to standard output while it is this terminal.
  // A marker written after it ends the capture: the terminal keeps byte order.
  std::string capture(const std::function<void()>& body, int fd = STDOUT_FILENO) {
    // The marker is written to the slave after body's output, so reading the master until the
    // marker appears collects all of that output; each wait gives up after 10 seconds and the
    // partial text is returned with a "<timed out>" or "<read failed>" prefix.
    with_fd_redirected(fd, slave_, body);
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
    // Drop the marker so an empty string means body wrote nothing.
    text.resize(text.size() - kMarker.size());
    return text;
  }

 private:
  // -1 means not open; the destructor closes only descriptors that were opened.
  int master_ = -1;
  int slave_ = -1;
};

// A carriage return followed by erase-to-end-of-line: the bytes that clear the live line.
const std::string kErase = "\r\x1b[K";

// The texts of the live line's redraws in what a terminal received:
// "\r<text>\x1b[K" each.
std::vector<std::string> redraws(const std::string& bytes) {
  std::vector<std::string> lines;
  // The capture needs at least one character, so a bare erase is not a redraw:
  // "\rabc\x1b[K\r\x1b[K" gives {"abc"}.
  static const std::regex redraw("\r([^\r\n\x1b]+)\x1b\\[K");
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), redraw), end; it != end; ++it) lines.push_back((*it)[1]);
  return lines;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(DisplayMessage, RoutesLevelsAndFormats) {
  RecordingDisplay display;
  // Info and error messages go to separate lists, formatted printf-style: %08X of 0x40F5849A gives
  // "40F5849A".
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
  // 'Z' at index 2046 is the last character that survives a cut to 2047, so it pins down the cut
  // point exactly.
  long_text[2046] = 'Z';
  display.message(UpdaterDisplayInterface::ERROR, "%s", long_text.c_str());
  ASSERT_EQ(display.errors.size(), 1u);
  EXPECT_EQ(display.errors[0].size(), 2047u);
  EXPECT_EQ(display.errors[0].back(), 'Z');
}

TEST(DisplayMessage, MutedDisplayPrintsNothingAtEitherLevel) {
  RecordingDisplay display;
  // Muting silences both levels, and unmuting restores output.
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
  // Standard error is redirected outside standard output, so both point at plain files and not at
  // a terminal.
  with_fd_redirected(STDERR_FILENO, fileno(err), [&] {
    with_fd_redirected(STDOUT_FILENO, fileno(out), [&] {
      display.display_progress(true);
      display.update_progress(0.5, nullptr);
      display.update_progress(1.0, "Load");
      display.display_progress(false);
      display.update_spinner(true, "Downloading");
      display.update_spinner(false, "Downloading");
      display.update_transfer(10, 20, "Downloading");
      display.display_progress(false);
      {
        DisplayActivity activity(display, "Connecting to the device");
        // Even an activity that runs for 300 ms draws nothing when the output is not a terminal.
        pause_ms(300);
      }
      display.message(UpdaterDisplayInterface::INFO, "to stdout %d", 1);
      display.message(UpdaterDisplayInterface::ERROR, "to stderr %d", 2);
    });
  });
  // Only the messages arrive, each with a newline added, split between the two streams by level.
  EXPECT_EQ(read_file(out), "to stdout 1\n");
  EXPECT_EQ(read_file(err), "to stderr 2\n");
  std::fclose(out);
  std::fclose(err);
}

TEST(CLIDisplay, ProgressFitsEachTerminalWidth) {
  for (int columns : {40, 60, 80, 132}) {
    SCOPED_TRACE(columns);
    Terminal term(columns);
    ASSERT_TRUE(term.ok());
    CLI_Display display;
    std::string bytes = term.capture([&] {
      display.display_progress(true);
      // 4096 of 98308 bytes is 4.17%, shown as "  4%"; 98308 / 1024 = 96.004, so the size reads
      // "4.0/96.0 KiB".
      display.update_transfer(4096, 98308, "Downloading");
    });
    ASSERT_EQ(redraws(bytes).size(), 1u) << bytes;
    const std::string line = redraws(bytes)[0];
    // The line stays below the terminal width, leaving the last column unused.
    EXPECT_LE(line.size(), static_cast<size_t>(columns - 1)) << line;
    EXPECT_NE(line.find("  4%"), std::string::npos) << line;
    if (columns >= 60) {
      EXPECT_NE(line.find("4.0/96.0 KiB"), std::string::npos) << line;
    }
    if (columns >= 80) {
      EXPECT_NE(line.find("Downloading ["), std::string::npos) << line;
    }
    // The same bar from a caller that knows only the fraction.
    pause_ms(120);
    bytes = term.capture([&] { display.update_progress(1.0, nullptr); });
    ASSERT_EQ(redraws(bytes).size(), 1u) << bytes;
    EXPECT_LE(redraws(bytes)[0].size(), static_cast<size_t>(columns - 1));
    // A full fraction fills the bar with '=' characters.
    EXPECT_NE(redraws(bytes)[0].find("[" + std::string(10, '=') ), std::string::npos);
    EXPECT_NE(redraws(bytes)[0].find("100%"), std::string::npos);
  }
}

TEST(CLIDisplay, RedrawsOnlyWhenChangedAndAtMostTenTimesASecond) {
  Terminal term(80);
  ASSERT_TRUE(term.ok());
  CLI_Display display;
  // A thousand chunks in a burst: the first is drawn, the rest wait their turn.
  std::string bytes = term.capture([&] {
    display.display_progress(true);
    // The loop runs with no pause, so every update after the first falls inside the redraw
    // interval.
    for (uint64_t done = 1; done <= 1000; ++done) display.update_transfer(done * 64, 64000, nullptr);
  });
  EXPECT_EQ(redraws(bytes).size(), 1u) << bytes;
  // Unchanged text is never drawn again, however long it stands.
  pause_ms(150);
  // After the pause, a changed value is drawn immediately.
  bytes = term.capture([&] { display.update_progress(0.5, nullptr); });
  ASSERT_EQ(redraws(bytes).size(), 1u);
  pause_ms(150);
  // The same value after another pause produces no bytes at all.
  EXPECT_EQ(term.capture([&] { display.update_progress(0.5, nullptr); }), "");
  // Steady chunks for half a second or more: one redraw per 100 ms at most.
  const auto started = std::chrono::steady_clock::now();
  bytes = term.capture([&] {
    // About 500 ms of updates, each changing the fraction by 0.01, so there is always new text to
    // draw; only the rate limit holds redraws down.
    for (int i = 0; i < 50; ++i) {
      display.update_progress(i / 100.0, nullptr);
      pause_ms(10);
    }
  });
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                started).count();
  EXPECT_GE(redraws(bytes).size(), 2u);
  // At most one redraw per started 100 ms, plus the first.
  EXPECT_LE(redraws(bytes).size(), static_cast<size_t>(elapsed_ms / 100 + 1));
}

TEST(CLIDisplay, EndOfTransferLeavesASummaryWithSizeAndRate) {
  Terminal term(80);
  ASSERT_TRUE(term.ok());
  CLI_Display display;
  std::string bytes = term.capture([&] {
    display.display_progress(true);
    // 49152 bytes is exactly 48.0 KiB, the size the summary must show.
    display.update_transfer(49152, 49152, nullptr);
    display.display_progress(false);
  });
  // The last redraw's erase, then an erase of the live line, then the summary line with its size,
  // elapsed time and rate.
  EXPECT_TRUE(std::regex_search(bytes, std::regex("\x1b\\[K\r\x1b\\[K  48\\.0 KiB in [0-9]+\\.[0-9] s "
                                                  "\\([0-9.]+ (KiB|MiB)/s\\)\n$")))
      << bytes;
  // A transfer that stopped says how far it came; one without byte counts
  // (the loader phase) only clears its line.
  bytes = term.capture([&] {
    display.display_progress(true);
    // Stopping at 1024 of 4096 bytes reports the progress reached, ending in ", stopped".
    display.update_transfer(1024, 4096, "Downloading");
    display.display_progress(false);
  });
  EXPECT_NE(bytes.find("  Downloading: 1.0 of 4.0 KiB in "), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(", stopped\n"), std::string::npos) << bytes;
  bytes = term.capture([&] {
    display.display_progress(true);
    pause_ms(120);
    display.update_progress(0.3, nullptr);
    display.display_progress(false);
  });
  // Without byte counts, the end only erases the line and writes no newline.
  EXPECT_EQ(bytes.substr(bytes.size() - kErase.size()), kErase);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
}

TEST(CLIDisplay, ResizeRedrawsAtTheNewWidth) {
  Terminal term(132);
  ASSERT_TRUE(term.ok());
  CLI_Display display;
  std::string bytes = term.capture([&] { display.update_transfer(500, 1000, "Downloading"); });
  ASSERT_EQ(redraws(bytes).size(), 1u);
  // At 132 columns the full line is wider than 80 characters.
  EXPECT_GT(redraws(bytes)[0].size(), 80u);
  term.resize(50);
  // The signal reaches this process only because it is raised here: the
  // terminal is not the test's controlling terminal.
  kill(getpid(), SIGWINCH);
  // The state is unchanged, yet it must be drawn again, now fitting 50 columns minus one.
  bytes = term.capture([&] { display.update_transfer(500, 1000, "Downloading"); });
  ASSERT_EQ(redraws(bytes).size(), 1u) << "the same state is drawn again at once after a resize";
  EXPECT_LE(redraws(bytes)[0].size(), 49u);
}

TEST(CLIDisplay, SpinnerCyclesItsFramesAtTheRedrawRate) {
  Terminal term(80);
  ASSERT_TRUE(term.ok());
  CLI_Display display;
  // Eight frames that grow to five dots and shrink back, so the sequence repeats every eight
  // redraws.
  const std::vector<std::string> frames = {".", "..", "...", "....", ".....", "....", "...", ".."};
  std::vector<std::string> seen;
  for (int i = 0; i < 9; ++i) {
    const std::string bytes = term.capture([&] {
      display.update_spinner(true, "Downloading");
      display.update_spinner(true, "Downloading");  // too soon: not drawn
    });
    ASSERT_EQ(redraws(bytes).size(), 1u) << bytes;
    seen.push_back(redraws(bytes)[0]);
    // 110 ms is just over the redraw interval, so each round draws one new frame.
    pause_ms(110);
  }
  // The frame counter is shared by all displays, so find where this run started.
  int start = -1;
  for (int k = 0; k < 8; ++k)
    if (seen[0] == "Downloading " + frames[k] + std::string(5 - frames[k].size(), ' ')) start = k;
  ASSERT_GE(start, 0) << seen[0];
  for (int i = 0; i < 9; ++i) {
    const std::string& dots = frames[(start + i) % 8];
    // Only the label and dots are compared; 12 is the length of "Downloading ".
    EXPECT_EQ(seen[i].substr(0, 12 + dots.size()), "Downloading " + dots) << "call " << i;
  }
  // Stopping the spinner writes nothing but the erase.
  EXPECT_EQ(term.capture([&] { display.update_spinner(false, "Downloading"); }), kErase);
}

TEST(CLIDisplay, ActivitySpinnerTurnsWhileTheCallerBlocks) {
  Terminal term(60);
  ASSERT_TRUE(term.ok());
  CLI_Display display;
  const char* what = "Waiting for the device to restart its loader";
  const auto started = std::chrono::steady_clock::now();
  std::string bytes = term.capture([&] {
    display.begin_activity(what);
    // No display call is made during the sleep, so any redraws seen come from the display itself.
    pause_ms(600);  // the caller blocks: the display turns the spinner itself
    display.end_activity();
  });
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                started).count();
  const std::vector<std::string> lines = redraws(bytes);
  EXPECT_GE(lines.size(), 2u) << bytes;
  // With no caller updates, at most one redraw per full 100 ms of the elapsed time.
  EXPECT_LE(lines.size(), static_cast<size_t>(elapsed_ms / 100)) << bytes;
  // rfind(what, 0) == 0 is a starts-with test: every frame begins with the activity text.
  for (const std::string& line : lines) EXPECT_EQ(line.rfind(what, 0), 0u) << line;
  EXPECT_EQ(bytes.substr(bytes.size() - kErase.size()), kErase) << "ended activities leave no line";
  // A quick phase shows nothing at all.
  EXPECT_EQ(term.capture([&] {
              DisplayActivity quick(display, what);
              pause_ms(20);
            }),
            "");
}

TEST(CLIDisplay, MessagesAndDebugLinesEraseTheLiveLineFirst) {
  Terminal term(80);
  ASSERT_TRUE(term.ok());
  CLI_Display display;
  // The current log stream is saved and restored so the tests after this one keep their output.
  FILE* saved = Log::fh.load();
  Log::SetOutput(stdout);
  const std::string bytes = term.capture([&] {
    display.update_transfer(10, 100, nullptr);
    display.message(UpdaterDisplayInterface::INFO, "Transferring firmware block 1 of 2");
    display.update_transfer(20, 100, nullptr);  // drawn again at once after a message
    Log::log(0, "a debug line\n");
    display.update_transfer(30, 100, nullptr);
  });
  Log::SetOutput(saved);
  // Both the message and the debug line are preceded by an erase of the live line, and the next
  // transfer update is drawn at once even though it falls inside the redraw interval.
  EXPECT_TRUE(std::regex_match(bytes, std::regex("\r\\[>?=*[^\n]*\x1b\\[K\r\x1b\\[KTransferring firmware block 1 of 2\n"
                                                 "\r[^\n]*20%[^\n]*\x1b\\[K\r\x1b\\[Ka debug line\n\r[^\n]*30%[^\n]*"
                                                 "\x1b\\[K")))
      << bytes;
}

TEST(CLIDisplay, JsonModeKeepsStandardOutputForTheDocument) {
  CLI_Display display;
  display.set_json_mode(true);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  with_fd_redirected(STDERR_FILENO, fileno(err), [&] {
    with_fd_redirected(STDOUT_FILENO, fileno(out), [&] {
      // In JSON mode, both message levels go to standard error and the transfer draws nothing,
      // leaving standard output empty.
      display.message(UpdaterDisplayInterface::INFO, "info %d", 1);
      display.message(UpdaterDisplayInterface::ERROR, "error %d", 2);
      display.update_transfer(1, 2, nullptr);
    });
  });
  EXPECT_EQ(read_file(out), "");
  EXPECT_EQ(read_file(err), "info 1\nerror 2\n");
  // Error texts are also kept by the display, without the newline.
  EXPECT_EQ(display.errors(), std::vector<std::string>{"error 2"});
  std::fclose(out);
  std::fclose(err);
}

TEST(DisplayFormat, SizesRatesAndTimes) {
  EXPECT_EQ(DisplayFormat::Bytes(512), "512 B");
  // 49152 / 1024 = 48.0 KiB; 3355443 / 1048576 = 3.2 MiB; 512 of 49152 is 0.5 in the total's unit.
  EXPECT_EQ(DisplayFormat::Bytes(49152), "48.0 KiB");
  EXPECT_EQ(DisplayFormat::Bytes(3355443), "3.2 MiB");
  EXPECT_EQ(DisplayFormat::BytesOf(512, 49152), "0.5/48.0 KiB");  // both in the total's unit
  EXPECT_EQ(DisplayFormat::Rate(125952.0), "123.0 KiB/s");
  EXPECT_EQ(DisplayFormat::Rate(0.0), "");
  // 6.2 s shows as 0:07, rounded up; 3723 s is 1 h 2 min 3 s; a zero rate and a NaN time both give
  // empty text.
  EXPECT_EQ(DisplayFormat::TimeLeft(6.2), "0:07 left");
  EXPECT_EQ(DisplayFormat::TimeLeft(3723.0), "1:02:03 left");
  EXPECT_EQ(DisplayFormat::TimeLeft(std::nan("")), "");
}

// What a progress line keeps as the terminal narrows: everything at 132
// columns, then the time left goes, then the rate, the label and the size.
TEST(DisplayFormat, ProgressLineGivesUpPiecesInOrder) {
  // 24576 of 98304 is 25% and "24.0/96.0 KiB"; over 2 s the rate is 12288 B/s = "12.0 KiB/s", and
  // the remaining 73728 bytes take 6 s, "0:06 left".
  DisplayFormat::Transfer t;
  t.label = "Downloading";
  t.has_bytes = true;
  t.done = 24576;
  t.total = 98304;
  t.elapsed_seconds = 2.0;
  struct Case {
    int width;
    bool label, size, rate, left;
  } cases[] = {
      {132, true, true, true, true}, {80, true, true, true, true}, {60, true, true, true, false},
      {50, true, true, false, false}, {40, false, true, false, false}, {28, false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string line = DisplayFormat::ProgressLine(t, c.width);
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), static_cast<size_t>(c.width));
    EXPECT_NE(line.find(" 25%"), std::string::npos);
    // With its label the line starts "Downloading ["; without it the bar comes first.
    EXPECT_EQ(line.rfind("Downloading [", 0) == 0, c.label);
    EXPECT_EQ(line.find("24.0/96.0 KiB") != std::string::npos, c.size);
    EXPECT_EQ(line.find("12.0 KiB/s") != std::string::npos, c.rate);
    EXPECT_EQ(line.find("0:06 left") != std::string::npos, c.left);
    EXPECT_NE(line.find("[="), std::string::npos);
  }
  // Out-of-range fractions stay inside the bar; a label wider than the
  // terminal is dropped rather than pushing the bar out.
  DisplayFormat::Transfer f;
  // A fraction of 7.5 is clamped to 100% and NaN to 0%.
  f.fraction = 7.5;
  EXPECT_NE(DisplayFormat::ProgressLine(f, 79).find("100%"), std::string::npos);
  f.fraction = std::nan("");
  EXPECT_NE(DisplayFormat::ProgressLine(f, 79).find("  0%"), std::string::npos);
  const std::string wide(200, 'w');
  f.label = wide.c_str();
  // The 200-character label is dropped, so the line starts with the bar itself.
  EXPECT_EQ(DisplayFormat::ProgressLine(f, 79).rfind("[>", 0), 0u);
  EXPECT_LE(DisplayFormat::SpinnerLine(wide.c_str(), "...", 9.0, 59).size(), 59u);
  // The dots are padded to five columns, then the whole seconds elapsed follow.
  EXPECT_EQ(DisplayFormat::SpinnerLine("Searching", "...", 9.0, 79), "Searching ...   9s");
}

class LogTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary file, with every package off and timestamps off.
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::timestamped = false;
    Log::SetOutput(out_);
  }
  void TearDown() override {
    // The output is detached before the file is closed, so no log write can reach a closed stream.
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::timestamped = false;
    std::fclose(out_);
  }
  std::string written() { return read_file(out_); }
  FILE* out_ = nullptr;
};

TEST_F(LogTest, PackagesGateLinesAndMaskZeroAlwaysWrites) {
  // Mask 0 writes regardless of packages; any other mask needs at least one bit shared with the
  // active packages.
  Log::log(DEBUG_Updater, "hidden %d\n", 1);
  Log::log(0, "always %d\n", 2);
  Log::ActivatePackage(DEBUG_Updater | DEBUG_APP);
  Log::log(DEBUG_Updater, "shown %d\n", 3);
  Log::log(DEBUG_ServerComm, "other package\n");
  Log::log(DEBUG_ServerComm | DEBUG_APP, "any shared bit\n");
  Log::DeactivatePackage(DEBUG_Updater);
  Log::log(DEBUG_Updater, "hidden again\n");
  // The log adds no newline of its own.
  Log::log(DEBUG_APP, "still on");
  EXPECT_EQ(written(), "always 2\nshown 3\nany shared bit\nstill on");
}

TEST_F(LogTest, LongLineIsCutAndNothingIsWrittenWithoutOutput) {
  std::string long_text(5000, 'b');
  Log::log(0, "%s", long_text.c_str());
  // 5000 characters are cut to 2047.
  EXPECT_EQ(written(), std::string(2047, 'b'));

  Log::SetOutput(nullptr);
  // With no output set the line is dropped, and it does not appear once output is restored.
  Log::log(0, "lost\n");  // must not crash
  Log::SetOutput(out_);
  EXPECT_EQ(written(), std::string(2047, 'b'));
}

TEST_F(LogTest, TimestampPrefixOnlyForLongFormats) {
  Log::timestamped = true;
  // Only the longer format gets the timestamp prefix; the short one is written as it is.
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
    // Activating packages over and over while the other thread logs exercises package changes
    // racing with log calls.
    Log::ActivatePackage(DEBUG_APP);
    Log::log(DEBUG_APP, "main line %03d\n", i);
  }
  writer.join();
  std::string text = written();
  int server = 0, main_lines = 0;
  size_t start = 0;
  // Every newline-terminated line must match one of the two patterns in full; anything else is a
  // line torn by the other thread.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (std::regex_match(line, std::regex("server line [0-9]{3}"))) ++server;
    else if (std::regex_match(line, std::regex("main line [0-9]{3}"))) ++main_lines;
    else ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(server, 200);
  EXPECT_EQ(main_lines, 200);
}
