// A small text file of KEY=VALUE lines held in memory, sorted by key.
#include "KeyValueStore.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "StoreFiles.h"

namespace {

// The characters sTrim strips from both ends of keys and values.
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// ctime text of the current local time without its newline.
std::string sTimeStamp() {
  time_t now = time(nullptr);
  char text[64] = "";
  // When ctime_r fails, the stamp is an empty string.
  if (ctime_r(&now, text) == nullptr) return std::string();
  // strcspn finds the newline ctime_r appends, or the end of the text when there is none.
  text[strcspn(text, "\n")] = '\0';
  return text;
}

std::string sTrim(const std::string& s) {
  size_t first = s.find_first_not_of(kWhiteSpace);
  // An all-whitespace text trims to empty, which sParseInto treats as having no key.
  if (first == std::string::npos) return std::string();
  size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Texts that the file syntax cannot carry without escaping.
bool sValidKey(const char* key) {
  // A key must be non-empty and free of "=", CR and LF, since the parser splits at the first "="
  // and at newlines.
  return key != nullptr && key[0] != '\0' && strpbrk(key, "=\r\n") == nullptr;
}
bool sValidValue(const std::string& value) {
  // A value may contain "=", since only the first one separates, but not a line break or a NUL.
  return value.find_first_of("\r\n") == std::string::npos && value.find('\0') == std::string::npos;
}

using Entries = std::map<std::string, std::string>;

// Reads the lines of text into entries. A line counts with its newline; one
// shorter than three characters, or beginning with "#", is skipped.
void sParseInto(const std::string& text, Entries& entries, const std::string& path) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // end includes the newline, so "a=\n" has length 3 and is read, while "a\n" is skipped.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    start = end;
    if (line.size() < 3 || line[0] == '#') continue;
    // Only the first "=" separates: "k=a=b" stores the value "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      Log::log(DEBUG_Attributes, "Attibutes: ignoring line without '=' in '%s'\n", path.c_str());
      continue;
    }
    std::string key = sTrim(line.substr(0, equals));
    if (key.empty()) continue;
    // When a key repeats, its last line's value wins.
    entries[key] = sTrim(line.substr(equals + 1));
  }
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path != nullptr) Load(path);
}

void KeyValueStore::parse(const std::string& text) { sParseInto(text, entries_, fileName_); }

void KeyValueStore::Load(const char* path, bool create) {
  if (path == nullptr) return;
  std::string text;
  const StoreFiles::ReadResult read = StoreFiles::ReadRegularFile(path, text);
  if (read != StoreFiles::ReadResult::Read) {
    // errno is saved before logging can change it.
    int error = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
    // Only a missing file is created; an existing one we cannot read is kept.
    if (read == StoreFiles::ReadResult::Missing && create) {
      createMissing(path);
      return;
    }
    // The name is kept even when reading fails, so a later Save goes to this path and merges with
    // whatever is there by then.
    fileName_ = path;
    return;
  }
  fileName_ = path;
  // A successful read makes the file the baseline: earlier changes are forgotten, and the parse
  // below overwrites any held key that the file also contains.
  dirty_ = false;
  changed_.clear();
  cleared_ = false;
  parse(text);
}

void KeyValueStore::createMissing(const char* path) {
  fileName_ = path;
  // The lock covers both the second read and the write, so of two processes that take it, only one
  // writes the stamps and the other reads the file made in the meantime.
  StoreFiles::DirectoryLock lock(StoreFiles::DirectoryOf(fileName_));
  std::string text;
  if (StoreFiles::ReadRegularFile(fileName_, text) == StoreFiles::ReadResult::Read) {
    dirty_ = false;
    changed_.clear();
    cleared_ = false;
    parse(text);  // another process created it first
    return;
  }
  // Add marks the stamps as changed; the flags are cleared only after the write succeeds, so a
  // failed write leaves the store dirty for a later Save.
  Add(KEY_CREATED_TIME, sTimeStamp());
  Add(KEY_UPDATED_TIME, sTimeStamp());
  std::string out;
  // Written directly rather than through Save, which would read and merge the file again.
  for (const auto& entry : entries_) out += entry.first + "=" + entry.second + "\n";
  if (!writeFile(out)) return;
  dirty_ = false;
  changed_.clear();
  cleared_ = false;
}

// Example: disk {A=1,B=2}, and the store holds A=5 unchanged, B=9 changed and a new C=3; the
// result is {A=1,B=9,C=3}. After Clear the disk is not read, so only the held entries remain.
Entries KeyValueStore::merged() const {
  Entries disk;
  std::string text;
  if (!cleared_ && StoreFiles::ReadRegularFile(fileName_, text) == StoreFiles::ReadResult::Read)
    sParseInto(text, disk, fileName_);
  for (const auto& entry : entries_) {
    if (changed_.count(entry.first) != 0 || disk.count(entry.first) == 0) disk[entry.first] = entry.second;
  }
  return disk;
}

bool KeyValueStore::Save(const char* path) {
  // Merging applies only to the file this store was read from or written to.
  const bool sameFile = !fileName_.empty() && (path == nullptr || fileName_ == path);
  if (path != nullptr) {
    fileName_ = path;
  } else if (fileName_.empty()) {
    fileName_ = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             fileName_.c_str());
  }
  // The update stamp is added only when something changed, and before merging, so it counts as a
  // changed key.
  if (dirty_) Add(KEY_UPDATED_TIME, sTimeStamp());

  // The lock spans the re-read in merged and the write, so another saver that takes it cannot slip
  // in between.
  StoreFiles::DirectoryLock lock(StoreFiles::DirectoryOf(fileName_));
  Entries entries = sameFile ? merged() : entries_;
  std::string text;
  for (const auto& entry : entries) text += entry.first + "=" + entry.second + "\n";
  if (!writeFile(text)) return false;
  // The store now holds exactly what was written, including keys picked up from disk.
  entries_ = std::move(entries);
  dirty_ = false;
  changed_.clear();
  cleared_ = false;
  return true;
}

// Replaces the file whole, so a crash or a full disk never leaves a
// truncated settings file.
bool KeyValueStore::writeFile(const std::string& text) {
  // ReplaceFile returns aErrNotFound when the temporary file cannot be created; other errors come
  // from writing, syncing or renaming.
  aErr err = StoreFiles::ReplaceFile(fileName_, text.data(), text.size(), &lastWriteError_);
  if (err == aErrNotFound) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             fileName_.c_str(), lastWriteError_);
    return false;
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
             fileName_.c_str(), lastWriteError_);
    return false;
  }
  return true;
}

// The pointer refers into the map's string, so Add, Clear, Load or Save can invalidate it.
const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
  const char* value = (*this)[key];
  if (value != nullptr) return value;
  // A null default gives an empty string.
  return defaultValue != nullptr ? defaultValue : "";
}

const std::string& KeyValueStore::numericSource(const char* key) {
  static const std::string kNone;
  // An invalid key returns a shared empty string, so the getters fall back to their default
  // without touching the map.
  if (!sValidKey(key)) return kNone;
  // The added key is not marked as changed, so a merging Save never lets it override the file's
  // value.
  return entries_[key];  // an absent key is added empty
}

int32_t KeyValueStore::GetInt(const char* key, int32_t defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  // strtoll gives 0 for text without a leading number, and results outside 32 bits are clamped:
  // "3000000000" gives INT32_MAX.
  long long n = strtoll(value.c_str(), nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  // Read as hex with or without "0x", matching AddHex; the 64-bit result is cut to its low 32
  // bits.
  return static_cast<uint32_t>(strtoull(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  // Any non-zero leading integer is true; "yes" reads as 0 and is therefore false.
  return strtoll(value.c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  // Text without a leading number gives 0.0, not the default.
  return strtod(value.c_str(), nullptr);
}

bool KeyValueStore::Add(const char* key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  // "%f" prints six decimals, so 0.1 is stored as "0.100000".
  snprintf(text, sizeof(text), "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const char* key, unsigned value) {
  char text[16];
  // Stored as "0x" and eight digits: 255 gives "0x000000FF", which GetHex reads back.
  snprintf(text, sizeof(text), "0x%08X", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const char* key, const char* value) {
  // A null value is stored as an empty string.
  return Add(key, std::string(value != nullptr ? value : ""));
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  if (!sValidKey(key) || !sValidValue(value)) {
    Log::log(DEBUG_Attributes, "Attibutes: refusing entry that the file cannot hold: '%s'\n",
             key != nullptr ? key : "(none)");
    return false;
  }
  // operator[] creates the entry when it is absent. An absent key set to "" is therefore added but
  // not marked, since the new empty text already equals the value.
  std::string& held = entries_[key];
  if (held != value) {
    dirty_ = true;
    changed_.insert(key);
  }
  held = value;
  return true;
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (other.entries_.empty()) return true;
  std::map<std::string, std::string> copy = other.entries_;  // other may be *this
  for (auto& entry : copy) {
    // Every copied key is marked as changed, even when its value is the same, so a merging Save
    // writes these values over the file's.
    changed_.insert(entry.first);
    entries_[entry.first] = std::move(entry.second);
  }
  // dirty_ is set even when no value differs.
  dirty_ = true;
  return true;
}

bool KeyValueStore::Clear() {
  entries_.clear();
  changed_.clear();
  // cleared_ makes the next Save skip reading the file, so the keys removed here do not come back
  // from disk.
  cleared_ = true;
  dirty_ = true;
  return true;
}
