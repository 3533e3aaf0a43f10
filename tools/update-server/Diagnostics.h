#pragma once
// Messages of the server about itself (not the request log) on standard
// error, each line prefixed with the name the program was started under.
#include <string>

void SetProgramName(const char* argv0);
const std::string& ProgramName();

// One line "NAME: TEXT"; control characters in TEXT are escaped.
void Warn(const std::string& text);

// TEXT with control characters (and the backslash) written as \xNN and \\,
// so that text taken from a client or a file name cannot start a new line
// or steer a terminal.
std::string EscapeControls(const std::string& text);
