#pragma once
// Texts of the terminal's live line: the progress bar with size, rate and
// time left, the spinner, and the summary left behind when a transfer ends.
// Pure functions of their arguments, so any width can be checked without a
// terminal. Every result is at most `width` characters long.
#include <cstdint>
#include <string>

namespace DisplayFormat {

// "512 B", "48.0 KiB", "3.2 MiB".
std::string Bytes(uint64_t bytes);
// "12.3/48.0 KiB": both in the unit that suits the total.
std::string BytesOf(uint64_t done, uint64_t total);
// "120.0 KiB/s"; empty while the rate is not known yet.
std::string Rate(double bytes_per_second);
// "0:07 left", "1:02:03 left"; empty when it cannot be told.
std::string TimeLeft(double seconds);

struct Transfer {
  const char* label = nullptr;  // shown first when set
  double fraction = 0.0;        // 0 to 1; out-of-range values are clamped
  bool has_bytes = false;       // done and total are known
  uint64_t done = 0;
  uint64_t total = 0;
  double elapsed_seconds = 0.0;
};

// "label [=====>     ]  45%  12.3/48.0 KiB  25.1 KiB/s  0:02 left". What
// does not fit goes in this order: the time left, the rate, the label, the
// size; the bar gets what is left (up to 60 columns), the rest is cut.
std::string ProgressLine(const Transfer& transfer, int width);

// "label ...   7s": the spinner frame, and the time spent once it is 2 s or more.
std::string SpinnerLine(const char* label, const char* frame, double elapsed_seconds, int width);

// What stays on the terminal after a transfer:
// "  label: 48.0 KiB in 0.4 s (120.0 KiB/s)", or for one that stopped early
// "  label: 12.0 of 48.0 KiB in 0.4 s (30.0 KiB/s), stopped".
std::string TransferSummary(const Transfer& transfer, int width);

}  // namespace DisplayFormat
