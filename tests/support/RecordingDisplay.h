/*
 * Implements the updater display by turning each call into a string appended to public vectors, so
 * tests compare texts directly; clear() empties all four between steps.
 */
#pragma once
// A console that keeps every message for inspection instead of printing it.
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

class RecordingDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool on) override { progress_calls.push_back(on ? "on" : "off"); }
  void update_progress(double fraction, const char* label) override {
    // The fraction goes through std::to_string, so 0.5 with label "copy" records "progress
    // 0.500000 copy"; a null label adds nothing.
    progress_calls.push_back("progress " + std::to_string(fraction) + (label ? std::string(" ") + label : ""));
  }
  void update_spinner(bool on, const char* label) override {
    spinner_calls.push_back(std::string(on ? "on" : "off") + (label ? std::string(" ") + label : ""));
  }
  void info_message(const char* text) override { infos.emplace_back(text); }
  void error_message(const char* text) override { errors.emplace_back(text); }

  void clear() {
    infos.clear();
    errors.clear();
    progress_calls.clear();
    spinner_calls.clear();
  }

  std::vector<std::string> infos;
  std::vector<std::string> errors;
  std::vector<std::string> progress_calls;
  std::vector<std::string> spinner_calls;
};
