#pragma once
// Terminal form of the updater console: information on standard output,
// errors on standard error, and one live line (progress bar, spinner) that
// is drawn only on a terminal.
//
// The live line fits the terminal's width (asked at every redraw, and redrawn
// at once after a resize), is redrawn only when its text changed and at most
// ten times a second, and is erased with an erase-line sequence before any
// message or debug line is written, so that lines never mix. When a transfer
// in bytes ends, a one-line summary (size, time, rate) stays in its place.
//
// Threads: the operations are called from the main thread; the display runs
// one thread of its own while an activity is open (the spinner that turns
// while the main thread blocks), and debug lines from any thread pass through
// it. One lock serialises every write.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DisplayFormat.h"
#include "UpdaterDisplayInterface.h"

class CLI_Display final : public UpdaterDisplayInterface {
 public:
  // Switches standard output and standard error to unbuffered mode, blocks
  // SIGWINCH (it is polled, so no system call is ever interrupted by a
  // resize) and routes the debug log through this display.
  CLI_Display();
  ~CLI_Display();
  CLI_Display(const CLI_Display&) = delete;
  CLI_Display& operator=(const CLI_Display&) = delete;

  void display_progress(bool on) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void update_transfer(uint64_t done, uint64_t total, const char* label) override;
  void begin_activity(const char* what) override;
  void end_activity() override;

  // For --json: standard output carries only the document, so information
  // lines go to standard error, and the live line too (when it is a terminal).
  void set_json_mode(bool on);
  bool json_mode() const;
  // Every ERROR line of the run, in order.
  std::vector<std::string> errors() const;

  // Rows that stay in place at the bottom of a terminal (one per device of
  // an update of many): each call replaces them, drawn at most ten times a
  // second unless `now`; every message line is written above them. Nothing
  // is drawn when the live stream is no terminal. Any thread.
  void show_rows(const std::vector<std::string>& rows, bool now = false);
  // Erases the rows; the next messages follow where they stood.
  void clear_rows();
  // How many rows fit: the terminal's height less one (0: not a terminal).
  int row_capacity() const;
  // Columns a row may use.
  int row_width() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Live { None, Progress, Spinner, Activity, Rows };

  FILE* _live_stream() const;
  bool _live_is_terminal() const;
  int _width() const;
  bool _take_resize();
  // False when the line was left as it was (same text, or redrawn too recently).
  bool _draw(const std::string& text, Live kind);
  void _erase();
  void _draw_rows(bool now);
  void _write_line(FILE* out, const char* text);
  void _draw_progress();
  void _start_progress_if_idle();
  void _ticker();
  static void _log_guard(bool before, void* self);

  mutable std::mutex mutex_;
  bool json_ = false;
  std::vector<std::string> errors_;

  // The live line as it stands on the terminal.
  Live drawn_ = Live::None;
  std::string drawn_text_;
  Clock::time_point last_draw_{};
  bool force_ = false;

  bool progress_ = false;
  Clock::time_point progress_start_{};
  std::string progress_label_;
  DisplayFormat::Transfer transfer_;

  bool spinning_ = false;
  Clock::time_point spinner_start_{};
  Clock::time_point spinner_call_{};

  std::vector<std::string> rows_;  // shown while not empty
  size_t drawn_rows_ = 0;           // lines of the rows on the terminal

  std::vector<std::pair<std::string, Clock::time_point>> activities_;
  std::thread ticker_;
  std::condition_variable ticker_wake_;
  bool ticker_stop_ = false;
};
