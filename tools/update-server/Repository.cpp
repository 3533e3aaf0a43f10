/*
 * Maps device serials to their BIRD builds and holds the parsed fingerprint map in memory,
 * bringing both up to date lazily. Every public query takes mutex_ and calls refresh, which drains
 * inotify events into dirty flags and rescans only what they mark. scanRoot finds the device
 * folders and watches them, scanFolder stats and scans each .bird file and sorts the builds newest
 * first, and readFingerprints parses the map. Without inotify, everything is marked dirty at most
 * once a second instead. Open sets up the watches and calls refresh for the first time.
 */
#include "Repository.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "BirdScan.h"
#include "Diagnostics.h"
#include "UpdateServerRequest.h"

namespace fs = std::filesystem;

namespace {

// What changes a folder's builds, and what changes the set of folders.
constexpr uint32_t FOLDER_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t ROOT_EVENTS = FOLDER_EVENTS;
// The map's directory is watched without the self events and without IN_ONLYDIR. The loss of that
// watch shows only as IN_IGNORED, which drainEvents handles.
constexpr uint32_t MAP_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB;

// (valid, major, minor, patch) with every part a plain decimal number.
std::tuple<bool, long, long, long> _version_key(const std::string& version) {
  // Each of the three parts must have 1 to 9 digits, which fits a long. Anything else makes the
  // version invalid, and the leading false then sorts it after every valid one.
  const std::vector<std::string> parts = UpdateServerRequest::SplitQuorvelleVersion(version);
  long v[3] = {0, 0, 0};
  if (parts.size() != 3) return {false, 0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    if (parts[i].empty() || parts[i].size() > 9 || parts[i].find_first_not_of("0123456789") != std::string::npos)
      return {false, 0, 0, 0};
    v[i] = std::stol(parts[i]);
  }
  return {true, v[0], v[1], v[2]};
}

bool _parse_hex(const std::string& text, uint32_t& out) {
  std::string t = text;
  // An optional 0x or 0X prefix is dropped before checking for one to eight hex digits.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  out = (uint32_t)std::stoul(t, nullptr, 16);
  return true;
}

// Nanosecond modification time, so that changes within one second are still noticed.
int64_t _mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Uses the monotonic clock, so the once-a-second poll is unaffected by changes to the wall clock.
int64_t _now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Orders builds newer first. Valid versions compare numerically, so "1.10.0" comes before "1.9.3",
// and equal versions go by the higher build. Invalid versions follow all valid ones and are
// ordered among themselves by build.
bool NewerBuild(const BuildEntry& a, const BuildEntry& b) {
  const auto ka = _version_key(a.version), kb = _version_key(b.version);
  if (ka != kb) return ka > kb;
  return a.build > b.build;
}

Repository::Repository(std::string root, std::string fingerprint_file, uint64_t max_file_bytes)
    : root_(std::move(root)), fingerprint_file_(std::move(fingerprint_file)), max_file_bytes_(max_file_bytes) {}

Repository::~Repository() {
  if (inotify_ >= 0) close(inotify_);
}

void Repository::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The descriptor is non-blocking so that drainEvents can read until EAGAIN without waiting.
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    Warn(std::string("cannot watch the repository for changes (") + std::strerror(errno) +
         "); it is read again at most once a second");
  } else {
    // If this watch fails, root_watch_ stays negative and drainEvents falls back to polling.
    root_watch_ = inotify_add_watch(inotify_, root_.c_str(), ROOT_EVENTS);
    watchFingerprints();
  }
  refresh();
}

void Repository::watchFingerprints() {
  const fs::path map(fingerprint_file_);
  // Events in the watched directory are matched against this file name.
  fingerprint_name_ = map.filename().string();
  const std::string dir = map.has_parent_path() ? map.parent_path().string() : std::string(".");
  // The map usually lies in the root: the root's watch then takes its events too.
  fingerprint_watch_ = inotify_add_watch(inotify_, dir.c_str(), MAP_EVENTS | IN_MASK_ADD);
}

void Repository::drainEvents() {
  if (inotify_ < 0 || root_watch_ < 0) {
    const int64_t now = _now_ns();
    // In polling mode, at most once a second the root and the map are marked dirty, and scanRoot
    // then marks every folder dirty too.
    if (now - last_poll_ns_ >= 1000000000) {
      last_poll_ns_ = now;
      root_dirty_ = fingerprints_dirty_ = true;
    }
    return;
  }
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = read(inotify_, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: nothing more has happened
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      // Each record is a header followed by len bytes of name, so the next record starts right
      // after them.
      at += ssize_t(sizeof(struct inotify_event) + event->len);
      // Lost events mean anything may have changed, so the root and the map are read again.
      if (event->mask & IN_Q_OVERFLOW) {
        root_dirty_ = fingerprints_dirty_ = true;
        continue;
      }
      const std::string name = event->len ? std::string(event->name) : std::string();
      // When the map lies in the root, IN_MASK_ADD gives both watches the same descriptor, so one
      // event can mark both.
      if (event->wd == fingerprint_watch_ && name == fingerprint_name_) fingerprints_dirty_ = true;
      // While the map has no watch, any event triggers a root scan, which tries to watch the map
      // again.
      if (event->wd == root_watch_ || fingerprint_watch_ < 0) root_dirty_ = true;
      if (event->wd == fingerprint_watch_ && (event->mask & IN_IGNORED)) fingerprint_watch_ = -1;
      // Several folders may share one watch descriptor, so every match is marked. A folder that
      // was removed or moved away also sends the root to be rescanned.
      for (auto& kv : folders_) {
        if (kv.second.watch != event->wd) continue;
        kv.second.dirty = true;
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) root_dirty_ = true;
      }
    }
  }
}

void Repository::refresh() {
  drainEvents();
  // scanRoot marks every folder and the map dirty, so after a root scan everything is read again.
  if (root_dirty_) scanRoot();
  for (auto& kv : folders_)
    if (kv.second.dirty) scanFolder(kv.second);
  if (fingerprints_dirty_) readFingerprints();
}

void Repository::scanRoot() {
  root_dirty_ = false;
  // A root that was removed and made again needs its watches again; adding
  // to a live one changes nothing. The map is read again with the folders.
  if (inotify_ >= 0) {
    root_watch_ = inotify_add_watch(inotify_, root_.c_str(), ROOT_EVENTS | IN_MASK_ADD);
    if (fingerprint_watch_ < 0) watchFingerprints();
  }
  fingerprints_dirty_ = true;
  std::map<uint32_t, std::string> found;  // serial -> folder; names are matched without regard to case
  std::error_code ec;
  std::vector<std::string> names;
  // With an error code the listing just ends on failure, so a missing root yields no folders.
  for (const auto& e : fs::directory_iterator(root_, ec))
    if (e.is_directory(ec)) names.push_back(e.path().filename().string());
  // Sorting makes the choice between duplicate names the same on every scan, and lets
  // binary_search find "default" below.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    uint32_t serial;
    // Only eight-character hex names count, and case is ignored. Of "0000ABCD" and "0000abcd", the
    // upper-case name sorts first and wins.
    if (n.size() != 8 || !_parse_hex(n, serial)) continue;
    if (found.count(serial))
      Warn(root_ + "/" + n + " names the same device as " + found[serial] + ", ignored");
    else
      found[serial] = (fs::path(root_) / n).string();
  }
  // The folder "default" serves RECOVERY_SERIAL only when no hex-named folder does.
  if (!found.count(RECOVERY_SERIAL) && std::binary_search(names.begin(), names.end(), "default"))
    found[RECOVERY_SERIAL] = (fs::path(root_) / "default").string();

  for (auto it = folders_.begin(); it != folders_.end();) {
    auto f = found.find(it->first);
    // A folder is dropped when its serial is gone or now maps to a different path, and its scanned
    // files go with it.
    if (f == found.end() || f->second != it->second.path) {
      const int watch = it->second.watch;
      it = folders_.erase(it);
      // inotify gives one descriptor per watched directory, so the watch is removed only when no
      // remaining folder uses it.
      const bool shared = std::any_of(folders_.begin(), folders_.end(),
                                      [&](const auto& kv) { return kv.second.watch == watch; });
      if (watch >= 0 && !shared) inotify_rm_watch(inotify_, watch);
    } else {
      ++it;
    }
  }
  for (const auto& kv : found) {
    // New serials get a fresh Folder here, while existing ones keep their scanned files, so
    // unchanged files are not read again.
    Folder& folder = folders_[kv.first];
    folder.path = kv.second;
    // A folder that was removed and made again needs a new watch; adding one
    // that exists changes nothing. Its files are looked at again either way.
    if (inotify_ >= 0) folder.watch = inotify_add_watch(inotify_, folder.path.c_str(), FOLDER_EVENTS);
    folder.dirty = true;
  }
}

void Repository::scanFolder(Folder& folder) {
  folder.dirty = false;
  std::vector<std::string> paths;
  std::error_code ec;
  // Only regular .bird files count, and is_regular_file follows symbolic links.
  for (const auto& e : fs::directory_iterator(folder.path, ec))
    if (e.path().extension() == ".bird" && e.is_regular_file(ec)) paths.push_back(e.path().string());
  // Name order decides which file wins when two carry the same build.
  std::sort(paths.begin(), paths.end());

  std::map<std::string, Scanned> files;
  for (const std::string& p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;
    // A file whose size, modification time, inode and device are all unchanged keeps its earlier
    // result, failures included. It is then neither scanned nor warned about again.
    auto old = folder.files.find(p);
    if (old != folder.files.end() && old->second.size == uint64_t(st.st_size) &&
        old->second.mtime_ns == _mtime_ns(st) && old->second.inode == st.st_ino && old->second.device == st.st_dev) {
      files.emplace(p, old->second);
      continue;
    }
    Scanned s{uint64_t(st.st_size), _mtime_ns(st), st.st_ino, st.st_dev, false, {}};
    if (s.size > max_file_bytes_) {
      Warn(p + " has " + std::to_string(s.size) + " bytes, more than the " + std::to_string(max_file_bytes_) +
           " a reply can carry, ignored");
      // The oversized file is recorded as not ok, so its warning comes once per change of the
      // file.
      files.emplace(p, s);
      continue;
    }
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    BirdSummary summary;
    std::string why;
    // The file is checked again through the open descriptor, since it may have been replaced or
    // may have grown after stat. s then takes the identity of the file actually scanned.
    if (fd < 0 || fstat(fd, &st) != 0) {
      why = std::strerror(errno);
    } else if (uint64_t(st.st_size) > max_file_bytes_) {
      why = "it grew past the reply limit while being read";
    } else {
      s = Scanned{uint64_t(st.st_size), _mtime_ns(st), st.st_ino, st.st_dev, false, {}};
      s.ok = ScanBirdFile(fd, summary, why);
    }
    if (fd >= 0) close(fd);
    // Only a successful scan yields an entry; failures stay in files with ok false.
    if (s.ok)
      s.entry = {summary.build, summary.version, summary.model, p, s.size, s.mtime_ns, s.inode};
    else
      Warn(p + " is not a usable BIRD file (" + why + "), ignored");
    files.emplace(p, s);
  }
  folder.files = std::move(files);

  folder.builds.clear();
  for (const std::string& p : paths) {  // the first file of a build, in name order, counts
    auto it = folder.files.find(p);
    if (it == folder.files.end() || !it->second.ok) continue;
    const BuildEntry& entry = it->second.entry;
    const bool repeated = std::any_of(folder.builds.begin(), folder.builds.end(),
                                      [&](const BuildEntry& b) { return b.build == entry.build; });
    if (repeated)
      Warn(p + " repeats build " + std::to_string(entry.build) + ", ignored");
    else
      folder.builds.push_back(entry);
  }
  // Build numbers are unique at this point, so the order is complete: newest version first, then
  // higher build.
  std::stable_sort(folder.builds.begin(), folder.builds.end(), NewerBuild);
}

void Repository::readFingerprints() {
  fingerprints_dirty_ = false;
  // The map is replaced whole, so a missing or unreadable file leaves it empty.
  fingerprints_.clear();
  std::ifstream in(fingerprint_file_);
  std::string line;
  while (std::getline(in, line)) {
    // Text from '#' onward is a comment.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string f[6];
    // At most six fields are read: four fingerprint words, the serial and an optional build.
    // Anything after them is ignored, and a line with fewer than five fields is skipped. For
    // example, "1 2 3 4 0000ABCD 17" gives build 17.
    int n = 0;
    while (n < 6 && fields >> f[n]) ++n;
    FingerprintEntry e{};
    if (n < 5 || !_parse_hex(f[0], e.words[0]) || !_parse_hex(f[1], e.words[1]) || !_parse_hex(f[2], e.words[2]) ||
        !_parse_hex(f[3], e.words[3]) || !_parse_hex(f[4], e.serial))
      continue;
    if (n == 6) {
      if (f[5].find_first_not_of("0123456789") != std::string::npos || f[5].size() > 10) continue;
      const unsigned long long b = std::stoull(f[5]);
      // Build 0 is refused because a zero build means none is fixed, and Recovery then takes the
      // device's newest build.
      if (b == 0 || b > 0xFFFFFFFFull) continue;
      e.build = uint32_t(b);
    }
    fingerprints_.push_back(e);
  }
}

// The caller holds mutex_. The pointer stays valid only until the next refresh changes folders_.
const std::vector<BuildEntry>* Repository::buildsOf(uint32_t serial) {
  auto it = folders_.find(serial);
  return it == folders_.end() ? nullptr : &it->second.builds;
}

bool Repository::KnowsDevice(uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  // Returns true for every device folder, even one without usable builds.
  return buildsOf(serial) != nullptr;
}

std::vector<BuildEntry> Repository::Builds(uint32_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  const auto* builds = buildsOf(serial);
  // The list is copied so the caller can use it after the lock is released.
  return builds ? *builds : std::vector<BuildEntry>();
}

bool Repository::Find(uint32_t serial, uint32_t build, BuildEntry& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  const auto* builds = buildsOf(serial);
  if (!builds) return false;
  for (const BuildEntry& b : *builds)
    if (b.build == build) {
      out = b;
      return true;
    }
  return false;
}

bool Repository::Recovery(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  // The first line with matching words decides. A later matching line is never consulted, even
  // when this one finds no builds.
  for (const FingerprintEntry& e : fingerprints_) {
    if (!std::equal(e.words, e.words + 4, fingerprint)) continue;
    // A build given in the map is returned without checking that the folder has it.
    if (e.build) {
      serial = e.serial;
      build = e.build;
      return true;
    }
    const auto* builds = buildsOf(e.serial);
    if (!builds || builds->empty()) return false;
    serial = e.serial;
    // Otherwise the answer is the device's newest build, the front of its sorted list.
    build = builds->front().build;
    return true;
  }
  return false;
}

std::vector<uint32_t> Repository::Devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  std::vector<uint32_t> serials;
  // Serials come in ascending order, from the map's key order.
  for (const auto& kv : folders_) serials.push_back(kv.first);
  return serials;
}

std::vector<FingerprintEntry> Repository::Fingerprints() {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh();
  // Returns a copy, in file order.
  return fingerprints_;
}
