/*
 * Serialises every write to the terminal under mutex_ and tracks what the live area currently
 * shows (drawn_, drawn_text_, last_draw_, force_), so each draw can tell whether a repaint is
 * needed. Messages go through _write_line, which erases the live area, writes the line, sets
 * force_ so the live line repaints at its next update, and repaints the rows straight away.
 * Progress, transfer and spinner calls draw through _draw. A ticker thread, started by
 * begin_activity, animates the newest activity whenever no progress bar or recent explicit spinner
 * holds the line. Debug lines take the same lock through _log_guard, and a resize is noticed by
 * polling for a pending SIGWINCH.
 */
#include "CLI_Display.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Log.h"

namespace {

using std::chrono::milliseconds;

// _draw and _draw_rows skip a repaint that falls within this interval of the last one, unless
// force_ is set.
constexpr auto kRedrawEvery = milliseconds(100);  // at most ten redraws a second
// The ticker's wait timeout; a notify wakes it sooner when it has to stop.
constexpr auto kTickEvery = milliseconds(100);
// A phase shorter than this never shows its spinner: no flicker for quick steps.
constexpr auto kActivityDelay = milliseconds(150);
// An explicit spinner that its caller turns keeps the line for this long.
constexpr auto kSpinnerHold = milliseconds(300);
// Used when the terminal size query fails; the minimum keeps a narrow or odd terminal from
// yielding a width of zero or less.
constexpr int kDefaultColumns = 80;
constexpr int kMinColumns = 20;

// Carriage return to column 0, then clear to the end of the line; this is enough only for a live
// area one line tall.
const char kEraseLine[] = "\r\x1b[K";

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
// Shared by every display: the animation continues across instances.
std::atomic<uint8_t> s_spinner_frame{0};

// Returns the current frame and advances the shared counter, which wraps at 8, so an animation
// keeps its place from one display to the next.
const char* _next_frame() {
  uint8_t frame = s_spinner_frame.load();
  s_spinner_frame.store(static_cast<uint8_t>((frame + 1) % 8));
  return kSpinnerFrames[frame % 8];
}

// Elapsed time as fractional seconds, the form DisplayFormat takes.
double _seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A set holding only SIGWINCH, used both to block it in the constructor and to consume it in
// _take_resize.
sigset_t _winch_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  return set;
}

}  // namespace

// Unbuffered streams send each fwrite out at once, so escape sequences and message text reach the
// terminal in the order they were written, even across stdout and stderr.
CLI_Display::CLI_Display() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Blocked, the resize signal stays pending until a redraw takes it; threads
  // started later inherit the mask.
  sigset_t winch = _winch_set();
  pthread_sigmask(SIG_BLOCK, &winch, nullptr);
  // From here on, Log calls _log_guard with this display before and after each debug line.
  Log::SetOutputGuard(&CLI_Display::_log_guard, this);
}

// The log hook is removed first so no debug line reaches a display being torn down. The thread is
// moved out under the lock but joined outside it, because _ticker must take the mutex again to see
// ticker_stop_ and return.
CLI_Display::~CLI_Display() {
  Log::ClearOutputGuard(this);
  std::thread ticker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticker_stop_ = true;
    ticker = std::move(ticker_);
  }
  ticker_wake_.notify_all();
  if (ticker.joinable()) ticker.join();
}

// The live line is erased before the switch, because json_ moves the live stream from stdout to
// stderr and the old line would otherwise stay stranded on the old stream.
void CLI_Display::set_json_mode(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  _erase();
  json_ = on;
}

bool CLI_Display::json_mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return json_;
}

std::vector<std::string> CLI_Display::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

FILE* CLI_Display::_live_stream() const { return json_ ? stderr : stdout; }

bool CLI_Display::_live_is_terminal() const { return isatty(fileno(_live_stream())) == 1; }

// For example, 120 columns gives 119; a failed query gives 80, so 79; a 10-column terminal is
// raised to 20, so 19.
int CLI_Display::_width() const {
  winsize size{};
  int columns = kDefaultColumns;
  if (ioctl(fileno(_live_stream()), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  if (columns < kMinColumns) columns = kMinColumns;
  // The last column is left free: a full row would make some terminals wrap.
  return columns - 1;
}

// SIGWINCH is blocked, so a resize leaves it pending. A sigtimedwait with zero timeout consumes
// it, so each resize reports true only once.
bool CLI_Display::_take_resize() {
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGWINCH) != 1) return false;
  sigset_t winch = _winch_set();
  timespec none{0, 0};
  sigtimedwait(&winch, nullptr, &none);
  return true;
}

// When nothing is drawn, or force_ is set, the text is always written; otherwise an unchanged text
// or a repaint within 100 ms is skipped.
bool CLI_Display::_draw(const std::string& text, Live kind) {
  const Clock::time_point now = Clock::now();
  if (_take_resize()) force_ = true;
  if (!force_ && drawn_ != Live::None) {
    if (text == drawn_text_) return false;
    if (now - last_draw_ < kRedrawEvery) return false;
  }
  // Starts from column 0 and clears whatever a longer previous line left to the right.
  std::string line = "\r" + text + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), _live_stream());
  drawn_ = kind;
  drawn_text_ = text;
  last_draw_ = now;
  force_ = false;
  return true;
}

// The rows leave the cursor at the end of the last row. For 3 rows, the sequence "\r\x1b[2A\x1b[J"
// goes to column 0, moves up two lines and clears to the end of the screen. A single line of any
// kind uses the erase-line sequence.
void CLI_Display::_erase() {
  if (drawn_ == Live::None) return;
  if (drawn_ == Live::Rows && drawn_rows_ > 1) {
    // Up to the first row, then everything below the cursor goes.
    std::string erase = "\r\x1b[" + std::to_string(drawn_rows_ - 1) + "A\x1b[J";
    std::fwrite(erase.data(), 1, erase.size(), _live_stream());
  } else {
    std::fputs(kEraseLine, _live_stream());
  }
  drawn_ = Live::None;
  drawn_text_.clear();
  drawn_rows_ = 0;
}

// The caller holds mutex_; a null text writes an empty line.
void CLI_Display::_write_line(FILE* out, const char* text) {
  _erase();
  std::string line = text != nullptr ? text : "";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  force_ = true;  // the live line comes back at the next chance
  if (!rows_.empty()) _draw_rows(true);
}

// The rows, each cut to the width, the cursor left at the end of the last
// one so that no row ever scrolls the screen.
void CLI_Display::_draw_rows(bool now) {
  // Off a terminal, rows_ is still kept but nothing is drawn.
  if (rows_.empty() || !_live_is_terminal()) return;
  const Clock::time_point at = Clock::now();
  if (_take_resize()) force_ = true;
  if (!now && !force_ && drawn_ == Live::Rows && at - last_draw_ < kRedrawEvery) return;
  const size_t width = static_cast<size_t>(_width());
  std::string text;
  for (size_t i = 0; i < rows_.size(); i++) {
    if (i > 0) text += '\n';
    text += rows_[i].size() > width ? rows_[i].substr(0, width) : rows_[i];
  }
  // An unchanged block is left alone even when `now` is true, so repeated calls with the same rows
  // write nothing.
  if (drawn_ == Live::Rows && !force_ && text == drawn_text_) return;
  _erase();
  std::fwrite(text.data(), 1, text.size(), _live_stream());
  drawn_ = Live::Rows;
  drawn_text_ = text;
  drawn_rows_ = rows_.size();
  last_draw_ = at;
  force_ = false;
}

// An empty list erases only rows that are on screen; a progress or spinner line is left where it
// is.
void CLI_Display::show_rows(const std::vector<std::string>& rows, bool now) {
  std::lock_guard<std::mutex> lock(mutex_);
  rows_ = rows;
  if (rows_.empty()) {
    if (drawn_ == Live::Rows) _erase();
    return;
  }
  _draw_rows(now);
}

void CLI_Display::clear_rows() { show_rows({}); }

// For example, a 50-line terminal gives 49, a failed size query gives 23, and a terminal of 2
// lines or fewer gives 1.
int CLI_Display::row_capacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!_live_is_terminal()) return 0;
  winsize size{};
  int lines = 24;
  if (ioctl(fileno(_live_stream()), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) lines = size.ws_row;
  return lines > 2 ? lines - 1 : 1;
}

int CLI_Display::row_width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _width();
}

// Only the first call after progress stops resets the start time and counters, so later updates
// keep the elapsed time running.
void CLI_Display::_start_progress_if_idle() {
  if (progress_) return;
  progress_ = true;
  progress_start_ = Clock::now();
  transfer_ = DisplayFormat::Transfer();
}

void CLI_Display::_draw_progress() {
  transfer_.label = progress_label_.empty() ? nullptr : progress_label_.c_str();
  transfer_.elapsed_seconds = _seconds(Clock::now() - progress_start_);
  _draw(DisplayFormat::ProgressLine(transfer_, _width()), Live::Progress);
}

// With `on`, progress_ is cleared first, so the timer restarts even when a bar was already
// running. With `off`, a summary is left only when a byte count with a nonzero total was reported;
// a bar fed only by update_progress leaves nothing behind.
void CLI_Display::display_progress(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on) {
    progress_ = false;
    _start_progress_if_idle();
    return;
  }
  const bool summary = progress_ && transfer_.has_bytes && transfer_.total > 0;
  progress_ = false;
  if (!_live_is_terminal()) return;
  _erase();
  if (summary) {
    transfer_.elapsed_seconds = _seconds(Clock::now() - progress_start_);
    transfer_.label = progress_label_.empty() ? nullptr : progress_label_.c_str();
    std::string text = DisplayFormat::TransferSummary(transfer_, _width());
    _write_line(_live_stream(), text.c_str());
  }
}

void CLI_Display::update_progress(double fraction, const char* label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!_live_is_terminal()) return;
  _start_progress_if_idle();
  progress_label_ = label != nullptr ? label : "";
  transfer_.has_bytes = false;
  transfer_.fraction = fraction;
  _draw_progress();
}

// The byte counts are recorded even off a terminal; only the drawing needs one.
void CLI_Display::update_transfer(uint64_t done, uint64_t total, const char* label) {
  std::lock_guard<std::mutex> lock(mutex_);
  _start_progress_if_idle();
  progress_label_ = label != nullptr ? label : "";
  transfer_.has_bytes = true;
  transfer_.done = done;
  transfer_.total = total;
  if (_live_is_terminal()) _draw_progress();
}

// spinner_start_ is set on the first `on` call, so the elapsed time counts from there.
// spinner_call_ marks the latest call, and the ticker holds back for kSpinnerHold after it.
void CLI_Display::update_spinner(bool on, const char* label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!_live_is_terminal()) return;
  const Clock::time_point now = Clock::now();
  if (!on) {
    spinning_ = false;
    _erase();
    return;
  }
  if (!spinning_) spinner_start_ = now;
  spinning_ = true;
  spinner_call_ = now;
  // A progress bar of the same phase keeps the line.
  if (progress_ && drawn_ == Live::Progress) return;
  // The frame advances only when _draw actually wrote, so skipped calls never skip frames.
  const uint8_t frame = s_spinner_frame.load();
  if (_draw(DisplayFormat::SpinnerLine(label, kSpinnerFrames[frame % 8], _seconds(now - spinner_start_), _width()),
            Live::Spinner))
    _next_frame();
}

void CLI_Display::info_message(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  _write_line(json_ ? stderr : stdout, text);
}

// The error is recorded, empty if null, and goes to stderr whether or not json_ is set.
void CLI_Display::error_message(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.emplace_back(text != nullptr ? text : "");
  _write_line(stderr, text);
}

// Nested activities stack up; only one ticker is started, and only on a terminal.
void CLI_Display::begin_activity(const char* what) {
  std::lock_guard<std::mutex> lock(mutex_);
  activities_.emplace_back(what != nullptr ? what : "", Clock::now());
  if (ticker_.joinable() || !_live_is_terminal()) return;
  ticker_stop_ = false;
  ticker_ = std::thread(&CLI_Display::_ticker, this);
}

// Only the innermost activity is popped, and the ticker stops only once the stack is empty.
// Joining inside the lock would deadlock, since wait_for must take the mutex back before the
// ticker can return.
void CLI_Display::end_activity() {
  std::thread ticker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!activities_.empty()) activities_.pop_back();
    if (drawn_ == Live::Activity) _erase();
    if (!activities_.empty()) return;
    ticker_stop_ = true;
    ticker = std::move(ticker_);
  }
  ticker_wake_.notify_all();
  if (ticker.joinable()) ticker.join();
}

// Holds mutex_ except while waiting. For an activity begun at t=0, the tick at 100 ms is skipped
// because of kActivityDelay, and the tick at 200 ms draws the line with 0.2 s elapsed.
void CLI_Display::_ticker() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ticker_stop_) {
    ticker_wake_.wait_for(lock, kTickEvery);
    if (ticker_stop_ || activities_.empty()) continue;
    const Clock::time_point now = Clock::now();
    if (progress_ || (spinning_ && now - spinner_call_ < kSpinnerHold)) continue;
    const auto& top = activities_.back();
    if (now - top.second < kActivityDelay) continue;
    _draw(DisplayFormat::SpinnerLine(top.first.c_str(), _next_frame(), _seconds(now - top.second), _width()),
          Live::Activity);
  }
}

// The `before` call keeps the mutex locked across the log write, and the `after` call unlocks it,
// so the two calls must always come in pairs. The rows are repainted at once; a single live line
// waits for its next update.
void CLI_Display::_log_guard(bool before, void* self) {
  CLI_Display* display = static_cast<CLI_Display*>(self);
  if (before) {
    display->mutex_.lock();
    display->_erase();
  } else {
    display->force_ = true;
    if (!display->rows_.empty()) display->_draw_rows(true);
    display->mutex_.unlock();
  }
}
