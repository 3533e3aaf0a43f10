#pragma once
// Terminal form of the updater console: information on standard output,
// errors on standard error, progress bar and spinner only on a terminal.
#include "UpdaterDisplayInterface.h"

class CLI_Display final : public UpdaterDisplayInterface {
 public:
  // Switches standard output and standard error to unbuffered mode.
  CLI_Display();
  ~CLI_Display() = default;

  void display_progress(bool on) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
};
