#pragma once
// A small text file of KEY=VALUE lines held in memory, sorted by key.
#include <cstdint>
#include <map>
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
  // A missing file is created holding the two time stamps.
  void Load(const char* path);
  // Writes every entry to path (or the known file name, else ".settings").
  // The file is replaced whole or not at all; false leaves the old file
  // untouched and the store dirty.
  bool Save(const char* path = nullptr);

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

  std::string fileName_;
  // std::string orders keys by unsigned byte comparison.
  std::map<std::string, std::string> entries_;
  bool dirty_ = false;
};
