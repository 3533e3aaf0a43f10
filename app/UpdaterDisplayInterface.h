#pragma once
// The console every updater operation reports to: messages at two levels,
// a progress bar and a spinner.
#include <cstdint>

class UpdaterDisplayInterface {
 public:
  enum Level { INFO = 0, ERROR = 1 };

  virtual void display_progress(bool on) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool on, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

  // Progress of a transfer in bytes (firmware blocks, downloads), between
  // display_progress(true) and display_progress(false). A display that shows
  // only fractions gets done / total through update_progress.
  virtual void update_transfer(uint64_t done, uint64_t total, const char* label);
  // A phase that has no progress of its own ("Waiting for the device to
  // restart its loader"): a terminal display keeps a spinner with `what`
  // turning until the matching end_activity, also while the caller blocks.
  // Activities nest; the innermost is shown. Called from the main thread.
  virtual void begin_activity(const char* what);
  virtual void end_activity();

  // Formats into 2048 bytes (longer text is cut to 2047 characters) and hands
  // the text to error_message for ERROR, else to info_message. Silent while muted.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void mute_messages(bool on) { muted = on; }

  bool muted = false;

 protected:
  UpdaterDisplayInterface() = default;
  UpdaterDisplayInterface(const UpdaterDisplayInterface&) = default;
  UpdaterDisplayInterface& operator=(const UpdaterDisplayInterface&) = default;
  // Not virtual and not public: displays are never deleted through this type.
  ~UpdaterDisplayInterface() = default;
};

// An activity for the lifetime of a scope.
class DisplayActivity {
 public:
  DisplayActivity(UpdaterDisplayInterface& display, const char* what) : display_(display) {
    display_.begin_activity(what);
  }
  ~DisplayActivity() { display_.end_activity(); }
  DisplayActivity(const DisplayActivity&) = delete;
  DisplayActivity& operator=(const DisplayActivity&) = delete;

 private:
  UpdaterDisplayInterface& display_;
};
