/*
 * Holds the program name, by default a fixed one, and writes warnings as single escaped lines on
 * standard error.
 */
#include "Diagnostics.h"

#include <cstdio>
#include <cstring>

namespace {
std::string g_name = "update-server";
}

void SetProgramName(const char* argv0) {
  if (!argv0 || !*argv0) return;
  const char* slash = std::strrchr(argv0, '/');
  // Only the part after the last slash is kept; a null or empty argv0 leaves the name as it was.
  g_name = slash ? slash + 1 : argv0;
}

const std::string& ProgramName() { return g_name; }

std::string EscapeControls(const std::string& text) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

void Warn(const std::string& text) {
  const std::string line = g_name + ": " + EscapeControls(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
