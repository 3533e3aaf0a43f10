#pragma once
// Re-executing a test program under a harness (the USB test double, the
// virtual device) that then starts it as its child with the same arguments.
#include <sys/types.h>

#include <string>
#include <vector>

namespace SelfExec {

// True when the program was started only to list its tests: no harness then.
bool listingTests();
// Replaces the process with wrapper... followed by this program and its own
// arguments. Returns only when the program cannot find itself (false); ends
// the process when the wrapper cannot be started.
bool under(std::vector<std::string> wrapper, const char* what);

// Starts this program again as a second process with variable=value added to
// its environment (the program's start-up code looks for the variable and
// plays its part). The child's pid, or -1 when it cannot be started.
pid_t spawnHelper(const std::string& variable, const std::string& value);
// The exit status of a helper, or -1 when it was killed or did not end within
// seconds (it is then killed).
int joinHelper(pid_t pid, int seconds = 60);

}  // namespace SelfExec
