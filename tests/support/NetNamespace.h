#pragma once
// A private network namespace for tests that send multicast, broadcast or
// beacons, or use any address but loopback. The whole test process moves into
// a new, empty namespace of its own (it needs root), brings lo up and adds a
// veth pair v0/v1 with 10.231.0.1/24 on v0 and multicast on. Multicast sent
// through v0 loops back to the process's own sockets; nothing can reach the
// host's interfaces from there, and child processes inherit the namespace.
//
// Call NetNamespace::enter() before the process starts any thread (for
// example from a GoogleTest environment's SetUp), and skip the test when it
// returns false:
//   std::string why;
//   if (!NetNamespace::enter(&why)) GTEST_SKIP() << why;
#include <string>

namespace NetNamespace {

constexpr const char* kAddress = "10.231.0.1";  // v0's address
constexpr const char* kDevice = "v0";

// Enters the namespace once per process; later calls report the first result.
// false, with the reason, when not root, when the process already runs other
// threads (they would stay in the host's namespace), or when the namespace or
// its links cannot be made. Once the process has left the host's namespace it
// never goes back, also when setting up the links failed.
bool enter(std::string* reason);

// True when enter() succeeded.
bool inside();

}  // namespace NetNamespace
