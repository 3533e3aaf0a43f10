#pragma once
// Unbounded path joining for the updater.
#include <string>

// first, then "/" and each further component, up to a terminating nullptr.
// Always inserts the separator and never merges doubled ones.
std::string BuildPath(const char* first, ...);
