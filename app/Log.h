#pragma once
// Process-wide debug log. Lines are selected by a bit mask of packages, one
// package per area of the program, switched on from the command line (-X).
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Package bits. The usage text lists 0x10 under the name DEBUG_Network as
// well; the network areas log under 0x100.
constexpr unsigned DEBUG_Updater = 0x00000001;
constexpr unsigned DEBUG_History = 0x00000002;
constexpr unsigned DEBUG_Attributes = 0x00000004;
constexpr unsigned DEBUG_BirdFile = 0x00000008;
constexpr unsigned DEBUG_Network_Legacy = 0x00000010;
constexpr unsigned DEBUG_ServerComm = 0x00000020;
constexpr unsigned DEBUG_Network = 0x00000100;
constexpr unsigned DEBUG_Network_SR = 0x00000200;
constexpr unsigned DEBUG_Network_FIRM = 0x00000400;
constexpr unsigned DEBUG_NXPSerial = 0x00001000;
constexpr unsigned DEBUG_NXPSerial_E = 0x00002000;
constexpr unsigned DEBUG_NXPSerial_SR = 0x00004000;
constexpr unsigned DEBUG_APP = 0x00010000;
constexpr unsigned DEBUG_iMXSerial = 0x10000000;

class Log {
 public:
  Log() {}
  ~Log() {}

  // Writes the formatted text (cut to 2047 characters, no newline added) when
  // `package` is 0 or shares a bit with the active packages and an output is set.
  static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void vlog(unsigned package, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // True when a line written under `package` would pass the mask.
  static bool IsActive(unsigned package);

  static void SetOutput(FILE* f);
  // A console that keeps a live line on the terminal (CLI_Display) is called
  // with before = true right before a line is written and with false right
  // after it, so it can erase its line and keep it away meanwhile. One guard
  // at a time; ClearOutputGuard removes it only when it is still owner's and
  // returns after any line being written has been written.
  static void SetOutputGuard(void (*guard)(bool before, void* owner), void* owner);
  static void ClearOutputGuard(void* owner);
  static void ActivatePackage(unsigned mask);
  static void DeactivatePackage(unsigned mask);

  // Atomics: the download thread logs while the main thread owns the log.
  static std::atomic<uint32_t> package_bitmask;
  static std::atomic<FILE*> fh;
  static std::atomic<bool> timestamped;
  static const char* const TIMESTAMP_FORMAT;
  static const char* const SEPARATOR;
};
