#pragma once
// The firmware repository on disk:
//   ROOT/<SERIAL>/*.bird   builds of one device, SERIAL as 8 hex digits;
//                          build number, version and model come from each
//                          file's descriptor, not from its name
//   ROOT/default/*.bird    builds of the recovery serial number BFFECCEB
//                          (used when ROOT/BFFECCEB does not exist)
//   fingerprint map        lines "W0 W1 W2 W3 SERIAL [BUILD]" in hex (BUILD
//                          decimal); '#' starts a comment
// Folders and the map are read on every request, so a running server sees
// new files; parsed BIRD files are cached by path, size and time stamp.
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct BuildEntry {
  uint32_t build = 0;
  std::string version;
  std::string model;  // descriptor model name, blanks trimmed
  std::string path;
};

class Repository {
 public:
  static constexpr uint32_t RECOVERY_SERIAL = 0xBFFECCEB;

  Repository(std::string root, std::string fingerprint_file);

  // False when the repository has no folder for the device.
  bool KnowsDevice(uint32_t serial) const;
  // The device's builds, newest version first (equal versions: higher build first).
  std::vector<BuildEntry> Builds(uint32_t serial);
  bool Find(uint32_t serial, uint32_t build, BuildEntry& out);
  // Serial number and recovery build for a chip fingerprint; without a build
  // in the map, the device's newest build.
  bool Recovery(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build);

  const std::string& root() const { return root_; }

 private:
  std::string deviceFolder(uint32_t serial) const;
  bool entryFor(const std::string& path, BuildEntry& out);

  struct Cached {
    long long stamp;  // modification time in file-clock ticks
    uintmax_t size;
    bool ok;
    BuildEntry entry;
  };
  std::string root_;
  std::string fingerprint_file_;
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

// Newest first: larger (major, minor, patch), then larger build. Versions
// that are not three numbers sort after all others.
bool NewerBuild(const BuildEntry& a, const BuildEntry& b);
