#pragma once
// Text that came from outside (an update server's reply, a BIRD file, a file
// name in the store, a device) made safe to print on a terminal: C0 control
// characters, DEL, the C1 controls and bytes that are not UTF-8 are shown as
// \xNN, so no escape sequence reaches the terminal. Printable text, UTF-8
// included, passes unchanged.
#include <string>

std::string PrintableText(const std::string& text);
