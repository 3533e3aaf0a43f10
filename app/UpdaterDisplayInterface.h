#pragma once
// The console every updater operation reports to: messages at two levels,
// a progress bar and a spinner.

class UpdaterDisplayInterface {
 public:
  enum Level { INFO = 0, ERROR = 1 };

  virtual void display_progress(bool on) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool on, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;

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
