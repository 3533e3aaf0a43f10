// A small text file of KEY=VALUE lines held in memory, sorted by key.
#include "KeyValueStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "aFile.h"

namespace {

constexpr size_t kLineBuffer = 2048;
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// ctime text of the current local time without its newline.
std::string sTimeStamp() {
  time_t now = time(nullptr);
  char text[64] = "";
  if (ctime_r(&now, text) == nullptr) return std::string();
  text[strcspn(text, "\n")] = '\0';
  return text;
}

std::string sTrim(const std::string& s) {
  size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) return std::string();
  size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Texts that the file syntax cannot carry without escaping.
bool sValidKey(const char* key) {
  return key != nullptr && key[0] != '\0' && strpbrk(key, "=\r\n") == nullptr;
}
bool sValidValue(const std::string& value) {
  return value.find_first_of("\r\n") == std::string::npos && value.find('\0') == std::string::npos;
}

// A hidden name beside path, unique within this process.
std::string sTempName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// Makes the rename itself durable; failure here loses nothing already written.
void sSyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path != nullptr) Load(path);
}

void KeyValueStore::Load(const char* path) {
  if (path == nullptr) return;
  aFileHandle file = aFile_Open(path, aFileModeRead);
  if (file == nullptr) {
    int error = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
    // Only a missing file is created; an existing one we cannot read is kept.
    if (access(path, F_OK) == 0) {
      fileName_ = path;
      return;
    }
    Add(KEY_CREATED_TIME, sTimeStamp());
    Save(path);
    return;
  }
  fileName_ = path;
  dirty_ = false;

  char line[kLineBuffer];
  size_t length = 0;
  while (aFile_ReadLine(file, line, sizeof(line), &length) == aErrNone) {
    if (length < 3 || line[0] == '#') continue;
    std::string text(line, length);
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
      Log::log(DEBUG_Attributes, "Attibutes: ignoring line without '=' in '%s'\n", path);
      continue;
    }
    std::string key = sTrim(text.substr(0, equals));
    if (key.empty()) continue;
    entries_[key] = sTrim(text.substr(equals + 1));
  }
  aFile_Close(&file);
}

bool KeyValueStore::Save(const char* path) {
  if (path != nullptr) {
    fileName_ = path;
  } else if (fileName_.empty()) {
    fileName_ = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             fileName_.c_str());
  }
  if (dirty_) Add(KEY_UPDATED_TIME, sTimeStamp());

  std::string text;
  for (const auto& entry : entries_) text += entry.first + "=" + entry.second + "\n";
  if (!writeFile(text)) return false;
  dirty_ = false;
  return true;
}

// Writes a temporary file beside the target and renames it over the target,
// so a crash or a full disk never leaves a truncated settings file.
bool KeyValueStore::writeFile(const std::string& text) {
  std::string temp = sTempName(fileName_);
  aFileHandle file = aFile_Open(temp.c_str(), aFileModeWrite);
  if (file == nullptr) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             fileName_.c_str(), errno);
    return false;
  }
  aErr err = aFile_Write(file, text.data(), text.size(), nullptr);
  if (err == aErrNone) err = aFile_Sync(file);
  aErr closed = aFile_Close(&file);
  if (err == aErrNone) err = closed;
  if (err == aErrNone && rename(temp.c_str(), fileName_.c_str()) != 0) err = aErrIO;
  if (err != aErrNone) {
    int error = errno;
    aFile_Delete(temp.c_str());
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
             fileName_.c_str(), error);
    return false;
  }
  sSyncDirectoryOf(fileName_);
  return true;
}

const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
  const char* value = (*this)[key];
  if (value != nullptr) return value;
  return defaultValue != nullptr ? defaultValue : "";
}

const std::string& KeyValueStore::numericSource(const char* key) {
  static const std::string kNone;
  if (!sValidKey(key)) return kNone;
  return entries_[key];  // an absent key is added empty
}

int32_t KeyValueStore::GetInt(const char* key, int32_t defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  long long n = strtoll(value.c_str(), nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  return static_cast<uint32_t>(strtoull(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  return strtoll(value.c_str(), nullptr, 10) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
  const std::string& value = numericSource(key);
  if (value.empty()) return defaultValue;
  return strtod(value.c_str(), nullptr);
}

bool KeyValueStore::Add(const char* key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  snprintf(text, sizeof(text), "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const char* key, unsigned value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const char* key, const char* value) {
  return Add(key, std::string(value != nullptr ? value : ""));
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  if (!sValidKey(key) || !sValidValue(value)) {
    Log::log(DEBUG_Attributes, "Attibutes: refusing entry that the file cannot hold: '%s'\n",
             key != nullptr ? key : "(none)");
    return false;
  }
  std::string& held = entries_[key];
  if (held != value) dirty_ = true;
  held = value;
  return true;
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (other.entries_.empty()) return true;
  std::map<std::string, std::string> copy = other.entries_;  // other may be *this
  for (auto& entry : copy) entries_[entry.first] = std::move(entry.second);
  dirty_ = true;
  return true;
}

bool KeyValueStore::Clear() {
  entries_.clear();
  dirty_ = true;
  return true;
}
