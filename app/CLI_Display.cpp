#include "CLI_Display.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kBarWidth = 69;
constexpr int kClearWidth = 88;
const char kBar[] = "=====================================================================";
static_assert(sizeof kBar - 1 == kBarWidth, "bar text must cover the full width");

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
// Shared by every display: the animation continues across instances.
std::atomic<uint8_t> s_spinner_frame{0};

bool _stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void _clear_line() { std::fprintf(stdout, "\r%*s\r", kClearWidth, " "); }
}  // namespace

CLI_Display::CLI_Display() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool on) {
  if (!_stdout_is_terminal() || on) return;
  _clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!_stdout_is_terminal()) return;
  // Out-of-range fractions would draw past the bar; NaN counts as nothing done.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;

  int width = kBarWidth;
  if (label != nullptr) {
    width -= static_cast<int>(std::strlen(label)) + 4;
    if (width < 0) width = 0;
  }
  int filled = static_cast<int>(width * fraction);
  int percent = static_cast<int>(100 * fraction);
  // At 100 % the padding width is -1: printf left-aligns one space.
  if (label != nullptr) {
    std::fprintf(stdout, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "", percent);
  } else {
    std::fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
  }
}

void CLI_Display::update_spinner(bool on, const char* label) {
  if (!_stdout_is_terminal()) return;
  if (!on) {
    _clear_line();
    return;
  }
  uint8_t frame = s_spinner_frame.load();
  const char* dots = kSpinnerFrames[frame % 8];
  if (label != nullptr) {
    std::fprintf(stdout, "\r (%s) %s      \r", label, dots);
  } else {
    std::fprintf(stdout, "\r %s      \r", dots);
  }
  s_spinner_frame.store(static_cast<uint8_t>((frame + 1) % 8));
}

void CLI_Display::info_message(const char* text) { std::fprintf(stdout, "%s\n", text != nullptr ? text : ""); }

void CLI_Display::error_message(const char* text) { std::fprintf(stderr, "%s\n", text != nullptr ? text : ""); }
