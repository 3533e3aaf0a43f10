#pragma once
// The updater's per-user store: one directory per device (named by its
// serial number as %08X) holding downloaded BIRD files and a .settings file
// with the device's download and transfer history.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../firmware/BirdFile.h"
#include "KeyValueStore.h"
#include "aError.h"

enum store_item_t : int {
  STORE_ITEM_FILE = 0,
  STORE_ITEM_DIRECTORY = 1,
  STORE_ITEM_NOT_SET = 2,
};

// A store directory that could not be made: the message says which, and
// error_number (an errno value) why: ENOSPC, EROFS, EACCES, ENOTDIR for a
// file in the way, ...
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& what, int error_number) : std::runtime_error(what), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// One entry of the store (a device directory or a file in one) with the
// settings file below it.
class UpdaterStoreItem {
 public:
  UpdaterStoreItem();
  // Loads base/name/.settings, creating it when the directory exists unless
  // readOnly is set.
  UpdaterStoreItem(const std::string& base, const std::string& name, store_item_t kind,
                   bool readOnly = false);

  bool IsValid() const;
  // Writes base/name/fileName whole, replacing any file of that name only
  // once every byte is written (a unique temporary, never a fixed name, is
  // renamed over it; temporaries of crashed writers are removed).
  // aErrNotFound for absent data, a name holding "/", or a file that cannot
  // be created. On failure *error_number (when given) gets the errno of the
  // call that failed, 0 when none did.
  aErr WriteFile(const std::string& fileName, const uint8_t* data, size_t length, int* error_number = nullptr);
  // The BIRD file base/name/fileName; throws std::runtime_error "Invalid bird
  // PATH" when it fails the header check, or the loader's error.
  BirdFile ReadBirdFile(const std::string& fileName) const;
  // True when base/name has an entry called fileName.
  bool FileExists(const std::string& fileName) const;

  const std::string& BasePath() const { return m_basePath; }
  const std::string& Name() const { return m_name; }
  store_item_t Kind() const { return m_kind; }
  // base/name
  std::string Path() const;
  KeyValueStore& Settings() { return m_settings; }
  const KeyValueStore& Settings() const { return m_settings; }

 private:
  friend class UpdaterStore;
  void assign(const std::string& base, const std::string& name, store_item_t kind, bool readOnly);

  std::string m_basePath;
  std::string m_name;
  store_item_t m_kind = STORE_ITEM_NOT_SET;
  KeyValueStore m_settings;
};

class UpdaterStore {
 public:
  // Makes sure path is a directory; throws StoreError when it cannot.
  explicit UpdaterStore(const std::string& path);

  const std::string& BasePath() const { return m_basePath; }

  // Makes sure base/SERIAL (or base/name) is a directory and returns its item;
  // throws StoreError when it cannot.
  UpdaterStoreItem AddDevice(uint32_t serial);
  UpdaterStoreItem AddDevice(const std::string& name);
  // Searches the base directory for the entry of exactly this name; fills
  // item (when given) from it, creating its settings file when missing.
  bool FindDevice(uint32_t serial, UpdaterStoreItem* item = nullptr) const;
  bool FindDevice(const std::string& name, UpdaterStoreItem* item = nullptr) const;
  // Appends one item per visible entry of the device's directory. True also
  // when the device is unknown. Writes nothing to the store.
  bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const;

  // "%08X"
  static std::string SerialName(uint32_t serial);

 private:
  bool findDevice(const std::string& name, UpdaterStoreItem* item, bool readOnly) const;

  std::string m_basePath;
};
