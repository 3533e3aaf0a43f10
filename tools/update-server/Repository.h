#pragma once
// The firmware repository on disk:
//   ROOT/<SERIAL>/*.bird   builds of one device, SERIAL as 8 hex digits;
//                          build number, version and model come from each
//                          file's descriptor, not from its name
//   ROOT/default/*.bird    builds of the recovery serial number BFFECCEB
//                          (used when ROOT/BFFECCEB does not exist)
//   fingerprint map        lines "W0 W1 W2 W3 SERIAL [BUILD]" in hex (BUILD
//                          decimal); '#' starts a comment
// Every file is read once, when the repository is opened or when it changes:
// the folders and the map are watched (inotify), and each call first takes
// in the changes reported since the last one, so a running server sees a new
// or replaced file from the first request after it was written. Files larger
// than the reply limit are left unread. All calls may come from any thread.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct BuildEntry {
  uint32_t build = 0;
  std::string version;
  std::string model;  // descriptor model name, blanks trimmed
  std::string path;
  // What the file was when it was read: a reply checks it is still the same.
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  ino_t inode = 0;
};

struct FingerprintEntry {
  uint32_t words[4];
  uint32_t serial;
  uint32_t build;  // 0: the device's newest build
};

class Repository {
 public:
  static constexpr uint32_t RECOVERY_SERIAL = 0xBFFECCEB;

  // Files of more than max_file_bytes are ignored (with a message).
  Repository(std::string root, std::string fingerprint_file, uint64_t max_file_bytes);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // Reads the whole repository and starts watching it. Without inotify the
  // repository is read again at most once a second, when asked.
  void Open();

  // False when the repository has no folder for the device.
  bool KnowsDevice(uint32_t serial);
  // The device's builds, newest version first (equal versions: higher build first).
  std::vector<BuildEntry> Builds(uint32_t serial);
  bool Find(uint32_t serial, uint32_t build, BuildEntry& out);
  // Serial number and recovery build for a chip fingerprint; without a build
  // in the map, the device's newest build.
  bool Recovery(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build);
  // Every device that has a folder, and the fingerprint map as read.
  std::vector<uint32_t> Devices();
  std::vector<FingerprintEntry> Fingerprints();

  const std::string& root() const { return root_; }

 private:
  struct Scanned {  // one file as last read
    uint64_t size;
    int64_t mtime_ns;
    ino_t inode;
    dev_t device;
    bool ok;
    BuildEntry entry;
  };
  struct Folder {
    std::string path;
    int watch = -1;
    bool dirty = true;
    std::map<std::string, Scanned> files;  // by path
    std::vector<BuildEntry> builds;        // newest first
  };

  void refresh();
  void drainEvents();
  void scanRoot();
  void scanFolder(Folder& folder);
  void readFingerprints();
  void watchFingerprints();
  const std::vector<BuildEntry>* buildsOf(uint32_t serial);

  std::string root_;
  std::string fingerprint_file_;
  uint64_t max_file_bytes_;

  std::mutex mutex_;
  int inotify_ = -1;
  int root_watch_ = -1;
  int fingerprint_watch_ = -1;
  std::string fingerprint_name_;
  bool root_dirty_ = true;
  bool fingerprints_dirty_ = true;
  int64_t last_poll_ns_ = 0;  // without inotify: when everything was last read
  std::map<uint32_t, Folder> folders_;
  std::vector<FingerprintEntry> fingerprints_;
};

// Newest first: larger (major, minor, patch), then larger build. Versions
// that are not three numbers sort after all others.
bool NewerBuild(const BuildEntry& a, const BuildEntry& b);
