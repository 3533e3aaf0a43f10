/*
 * Builds the texts of a terminal's live progress line from plain numbers, with no terminal state
 * of its own. Byte counts use binary units chosen by _unit_for, and a done/total pair always reads
 * in one unit. The rate and time left come from _rate, which reports nothing for the first 0.3 s.
 * ProgressLine fits label, bar, percent, size, rate and time left into a width by dropping parts
 * in a fixed order, and each public result passes through _cut, so it never exceeds the width.
 */
#include "DisplayFormat.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace DisplayFormat {

namespace {

// Parts are dropped while fewer than kMinBar columns remain for the bar, and the bar never grows
// past kMaxBar.
constexpr int kMinBar = 10;
constexpr int kMaxBar = 60;
// A rate from the first moments of a transfer says nothing yet.
constexpr double kRateAfterSeconds = 0.3;

struct Unit {
  double divisor;
  const char* name;
};

// Binary thresholds: 1023 stays "1023 B", 1536 gives 1.5 KiB, and anything from 2^30 up is in GiB.
Unit _unit_for(uint64_t bytes) {
  if (bytes >= (uint64_t(1) << 30)) return {1024.0 * 1024.0 * 1024.0, "GiB"};
  if (bytes >= (uint64_t(1) << 20)) return {1024.0 * 1024.0, "MiB"};
  if (bytes >= 1024) return {1024.0, "KiB"};
  return {1.0, "B"};
}

std::string _format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 characters is cut to the buffer; an encoding error yields an empty text.
std::string _format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(text);
}

// Plain bytes print as an integer, every larger unit with one decimal, so 1536 in KiB is "1.5".
std::string _scaled(uint64_t bytes, const Unit& unit) {
  if (unit.divisor == 1.0) return _format("%llu", static_cast<unsigned long long>(bytes));
  return _format("%.1f", static_cast<double>(bytes) / unit.divisor);
}

double _clamped(double fraction) {
  if (!(fraction >= 0.0)) return 0.0;  // NaN counts as nothing done
  return fraction > 1.0 ? 1.0 : fraction;
}

std::string _cut(std::string text, int width) {
  if (width < 0) width = 0;
  if (text.size() > static_cast<size_t>(width)) text.resize(static_cast<size_t>(width));
  return text;
}

// Zero means unknown: before kRateAfterSeconds, or without byte counts, so a tiny elapsed time
// never yields a huge rate.
double _rate(const Transfer& t) {
  if (!t.has_bytes || t.elapsed_seconds < kRateAfterSeconds) return 0.0;
  return static_cast<double>(t.done) / t.elapsed_seconds;
}

// The result is width + 2 characters: width 10 at 0.45 fills 4, then ">" and 5 spaces, "[====>
// ]". A full bar has no ">", and width 0 gives "[]".
std::string _bar(double fraction, int width) {
  const int filled = static_cast<int>(width * fraction);
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '=');
  if (filled < width) {
    bar += '>';
    bar.append(static_cast<size_t>(width - filled - 1), ' ');
  }
  return bar + "]";
}

}  // namespace

std::string Bytes(uint64_t bytes) {
  const Unit unit = _unit_for(bytes);
  return _scaled(bytes, unit) + " " + unit.name;
}

// The larger of the two chooses the unit, so 12595 of 49152 reads "12.3/48.0 KiB", and a done past
// its total still shares one unit.
std::string BytesOf(uint64_t done, uint64_t total) {
  const Unit unit = _unit_for(total > done ? total : done);
  return _scaled(done, unit) + "/" + _scaled(total, unit) + " " + unit.name;
}

// Zero, negative, NaN and infinite rates give an empty text; no unit above MiB/s is used.
std::string Rate(double bytes_per_second) {
  if (!(bytes_per_second > 0.0) || std::isinf(bytes_per_second)) return std::string();
  const double value = bytes_per_second;
  if (value >= 1024.0 * 1024.0) return _format("%.1f MiB/s", value / (1024.0 * 1024.0));
  if (value >= 1024.0) return _format("%.1f KiB/s", value / 1024.0);
  return _format("%.0f B/s", value);
}

// Seconds are rounded up, so 3723.2 becomes 3724 and "1:02:04 left"; negative, NaN or more than
// 100 hours give an empty text.
std::string TimeLeft(double seconds) {
  if (!(seconds >= 0.0) || seconds > 100.0 * 3600.0) return std::string();
  const unsigned long total = static_cast<unsigned long>(std::ceil(seconds));
  const unsigned long h = total / 3600, m = (total / 60) % 60, s = total % 60;
  if (h > 0) return _format("%lu:%02lu:%02lu left", h, m, s);
  return _format("%lu:%02lu left", m, s);
}

std::string ProgressLine(const Transfer& t, int width) {
  // Byte counts take precedence over fraction when they are known and total is not zero.
  const double fraction = t.has_bytes && t.total > 0 ? _clamped(static_cast<double>(t.done) / t.total)
                                                     : _clamped(t.fraction);
  std::string label = t.label != nullptr && *t.label != '\0' ? std::string(t.label) + " " : std::string();
  std::vector<std::string> info;  // in the order they are given up
  const double rate = _rate(t);
  std::string left;
  // The total >= done test keeps the unsigned subtraction from wrapping around.
  if (rate > 0.0 && t.total >= t.done) left = TimeLeft(static_cast<double>(t.total - t.done) / rate);
  info.push_back(left);
  info.push_back(Rate(rate));
  info.push_back(t.has_bytes ? BytesOf(t.done, t.total) : std::string());
  const std::string percent = _format("%3d%%", static_cast<int>(100 * fraction));

  // The tail walks info back to front, so the screen order is size, rate, time left.
  auto tail = [&]() {
    std::string text = " " + percent;
    for (auto it = info.rbegin(); it != info.rend(); ++it)
      if (!it->empty()) text += "  " + *it;
    return text;
  };
  // Columns left for the bar: width minus label and tail, minus 2 for the brackets.
  auto room = [&]() { return width - static_cast<int>(label.size() + tail().size()) - 2; };
  // Given up in this order: time left, rate, label, size.
  for (size_t i = 0; i < 2 && room() < kMinBar; ++i) info[i].clear();
  if (room() < kMinBar) label.clear();
  if (room() < kMinBar) info[2].clear();
  // If room is still negative with everything dropped, the bar is empty and _cut trims the rest.
  int bar = room();
  if (bar > kMaxBar) bar = kMaxBar;
  if (bar < 0) bar = 0;
  return _cut(label + _bar(fraction, bar) + tail(), width);
}

std::string SpinnerLine(const char* label, const char* frame, double elapsed_seconds, int width) {
  std::string text = label != nullptr && *label != '\0' ? std::string(label) + " " : std::string();
  text += _format("%-5s", frame != nullptr ? frame : "");
  // The frame is padded to 5 columns so the seconds do not shift as frames change.
  if (elapsed_seconds >= 2.0) text += _format(" %lus", static_cast<unsigned long>(elapsed_seconds));
  return _cut(text, width);
}

std::string TransferSummary(const Transfer& t, int width) {
  std::string text = "  ";
  if (t.label != nullptr && *t.label != '\0') text += std::string(t.label) + ": ";
  // A total of 0 counts as complete.
  const bool complete = t.done >= t.total;
  if (complete) {
    text += Bytes(t.done);
  } else {
    const Unit unit = _unit_for(t.total);
    text += _scaled(t.done, unit) + " of " + Bytes(t.total);
  }
  // A transfer quicker than the clock's resolution still gets a rate.
  const double seconds = t.elapsed_seconds > 0.001 ? t.elapsed_seconds : 0.001;
  // The printed time is the true elapsed one; only the rate uses the 0.001 s floor, so 49152 bytes
  // at 0 s show "46.9 MiB/s".
  text += _format(" in %.1f s", t.elapsed_seconds);
  const std::string rate = Rate(static_cast<double>(t.done) / seconds);
  if (!rate.empty()) text += " (" + rate + ")";
  if (!complete) text += ", stopped";
  return _cut(text, width);
}

}  // namespace DisplayFormat
