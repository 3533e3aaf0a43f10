#include "Repository.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "BirdFile.h"
#include "UpdateServerRequest.h"

namespace fs = std::filesystem;

namespace {

// (valid, major, minor, patch) with every part a plain decimal number.
std::tuple<bool, long, long, long> _version_key(const std::string& version) {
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
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  out = (uint32_t)std::stoul(t, nullptr, 16);
  return true;
}

std::string _descriptor_model(const BirdFile& bird) {
  const std::vector<BirdBlock> d = bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR);
  if (d.empty() || d[0].length < BirdFile::DESCRIPTOR_SIZE) return std::string();
  std::string model((const char*)d[0].data + 48, 16);
  while (!model.empty() && (model.back() == ' ' || model.back() == '\0')) model.pop_back();
  return model;
}

}  // namespace

bool NewerBuild(const BuildEntry& a, const BuildEntry& b) {
  const auto ka = _version_key(a.version), kb = _version_key(b.version);
  if (ka != kb) return ka > kb;
  return a.build > b.build;
}

Repository::Repository(std::string root, std::string fingerprint_file)
    : root_(std::move(root)), fingerprint_file_(std::move(fingerprint_file)) {}

std::string Repository::deviceFolder(uint32_t serial) const {
  char name[16];
  std::snprintf(name, sizeof name, "%08X", serial);
  std::error_code ec;
  // Folder names are matched without regard to case.
  for (const auto& e : fs::directory_iterator(root_, ec)) {
    uint32_t value;
    const std::string n = e.path().filename().string();
    if (n.size() == 8 && _parse_hex(n, value) && value == serial && e.is_directory(ec)) return e.path().string();
  }
  if (serial == RECOVERY_SERIAL && fs::is_directory(fs::path(root_) / "default", ec))
    return (fs::path(root_) / "default").string();
  return std::string();
}

bool Repository::KnowsDevice(uint32_t serial) const { return !deviceFolder(serial).empty(); }

bool Repository::entryFor(const std::string& path, BuildEntry& out) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return false;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return false;
  const long long stamp = (long long)mtime.time_since_epoch().count();

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cache_.find(path);
  if (it == cache_.end() || it->second.stamp != stamp || it->second.size != size) {
    Cached c{stamp, size, false, {}};
    try {
      BirdFile bird(path);
      c.entry = {bird.GetBuild(), bird.GetVersion(), _descriptor_model(bird), path};
      c.ok = c.entry.build != 0;
      if (!c.ok) std::fprintf(stderr, "update-server: %s has no build number in its descriptor, ignored\n", path.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "update-server: %s is not a usable BIRD file (%s), ignored\n", path.c_str(), e.what());
    }
    it = cache_.insert_or_assign(path, c).first;
  }
  out = it->second.entry;
  return it->second.ok;
}

std::vector<BuildEntry> Repository::Builds(uint32_t serial) {
  std::vector<BuildEntry> builds;
  const std::string folder = deviceFolder(serial);
  if (folder.empty()) return builds;
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".bird" && e.is_regular_file(ec)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    BuildEntry entry;
    if (!entryFor(p, entry)) continue;
    const bool duplicate = std::any_of(builds.begin(), builds.end(),
                                       [&](const BuildEntry& b) { return b.build == entry.build; });
    if (duplicate)
      std::fprintf(stderr, "update-server: %s repeats build %u, ignored\n", p.c_str(), entry.build);
    else
      builds.push_back(entry);
  }
  std::stable_sort(builds.begin(), builds.end(), NewerBuild);
  return builds;
}

bool Repository::Find(uint32_t serial, uint32_t build, BuildEntry& out) {
  for (const BuildEntry& b : Builds(serial))
    if (b.build == build) {
      out = b;
      return true;
    }
  return false;
}

bool Repository::Recovery(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build) {
  std::ifstream in(fingerprint_file_);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string f[6];
    int n = 0;
    while (n < 6 && fields >> f[n]) ++n;
    uint32_t words[4], sn;
    if (n < 5 || !_parse_hex(f[0], words[0]) || !_parse_hex(f[1], words[1]) || !_parse_hex(f[2], words[2]) ||
        !_parse_hex(f[3], words[3]) || !_parse_hex(f[4], sn))
      continue;
    if (!std::equal(words, words + 4, fingerprint)) continue;
    if (n == 6) {
      if (f[5].find_first_not_of("0123456789") != std::string::npos || f[5].size() > 10) continue;
      const unsigned long long b = std::stoull(f[5]);
      if (b == 0 || b > 0xFFFFFFFFull) continue;
      serial = sn;
      build = (uint32_t)b;
      return true;
    }
    const std::vector<BuildEntry> builds = Builds(sn);
    if (builds.empty()) return false;
    serial = sn;
    build = builds.front().build;
    return true;
  }
  return false;
}
