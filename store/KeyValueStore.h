#pragma once
// A small text file of KEY=VALUE lines held in memory, sorted by key.
#include <cstdint>
#include <map>
#include <set>
#include <string>

class KeyValueStore {
 public:
  static constexpr const char* DEFAULT_FILENAME = ".settings";
  static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
  static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";

  // Empty store; with a path, Load(path).
  explicit KeyValueStore(const char* path = nullptr);
  explicit KeyValueStore(const std::string& path) : KeyValueStore(path.c_str()) {}

  // Reads path into the store (entries already held stay unless replaced).
  // Lines may be of any length. A missing file is created holding the two
  // time stamps, unless create is false (read-only use). Only a regular file
  // is read: a FIFO or device node under the name is never opened for reading.
  void Load(const char* path, bool create = true);
  // Writes every entry to path (or the known file name, else ".settings").
  // The file is replaced whole or not at all; false leaves the old file
  // untouched and the store dirty.
  // Saving to the file the store came from is a read-modify-write under an
  // advisory lock of its directory: the file is read again, the keys this
  // store changed (Add, Clear) replace what it holds, and keys it holds that
  // this store never changed keep their value on disk. So another process's
  // save between our Load and Save is never undone.
  bool Save(const char* path = nullptr);
  // The errno of the last failed write (ENOSPC, EROFS, ...), 0 after a
  // successful one.
  int LastWriteError() const { return lastWriteError_; }

  // The stored value, or nullptr when absent; valid until the store changes.
  const char* operator[](const char* key) const;
  std::string GetString(const char* key, const char* defaultValue = nullptr) const;
  // The numeric getters return the default for an absent or empty value and
  // add an absent key with an empty value.
  int32_t GetInt(const char* key, int32_t defaultValue = 0);
  uint32_t GetHex(const char* key, uint32_t defaultValue = 0);
  bool GetBOOL(const char* key, bool defaultValue = false);
  double GetDouble(const char* key, double defaultValue = 0.0);

  // Each sets the dirty flag only when the stored text changes. A key that is
  // empty or holds "=" or a line break, or a value with a line break, cannot
  // be written to the file and is refused with false.
  bool Add(const char* key, int value);
  bool Add(const char* key, double value);
  bool AddHex(const char* key, unsigned value);
  bool Add(const char* key, const char* value);
  bool Add(const char* key, const std::string& value);
  // Copies every entry of other, replacing equal keys.
  bool Add(const KeyValueStore& other);
  bool Clear();

  const std::string& GetFileName() const { return fileName_; }
  bool IsDirty() const { return dirty_; }
  const std::map<std::string, std::string>& GetEntries() const { return entries_; }

 private:
  // The value of key, adding it empty when absent (numeric getters).
  const std::string& numericSource(const char* key);
  bool writeFile(const std::string& text);
  // Creates the missing file path under the directory lock, or reads it when
  // another process made it meanwhile.
  void createMissing(const char* path);
  void parse(const std::string& text);
  // The entries to write: the file on disk with this store's changes on top.
  std::map<std::string, std::string> merged() const;

  std::string fileName_;
  // std::string orders keys by unsigned byte comparison.
  std::map<std::string, std::string> entries_;
  bool dirty_ = false;
  // Keys changed since the last Load or Save, and whether Clear was called.
  std::set<std::string> changed_;
  bool cleared_ = false;
  int lastWriteError_ = 0;
};
