#pragma once
// Re-executing a test program under a harness (the USB test double, the
// virtual device) that then starts it as its child with the same arguments.
#include <string>
#include <vector>

namespace SelfExec {

// True when the program was started only to list its tests: no harness then.
bool listingTests();
// Replaces the process with wrapper... followed by this program and its own
// arguments. Returns only when the program cannot find itself (false); ends
// the process when the wrapper cannot be started.
bool under(std::vector<std::string> wrapper, const char* what);

}  // namespace SelfExec
