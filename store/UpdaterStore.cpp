/*
 * Keeps the updater's store on disk. UpdaterStore makes sure its base directory and each device
 * directory exist, and finds entries by listing a directory through aDirectory_List callbacks that
 * fill a result_t or list_t context. UpdaterStoreItem ties a base path and an entry name to the
 * settings file loaded below them, and writes files inside that directory only through
 * StoreFiles::ReplaceFile. Finding a device refills an item in place through assign, which reloads
 * its settings; FindLocalBuilds loads them read-only, so a listing creates no settings files. A
 * directory that cannot be made surfaces as a StoreError carrying the failing errno.
 */
#include "UpdaterStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "BuildPath.h"
#include "Log.h"
#include "aDirectory.h"
#include "StoreFiles.h"
#include "aFile.h"

namespace {

// Octal 0755: the owner may read, write and search, everyone else may read and search; used for
// every directory the store creates.
const uint16_t STORE_DIRECTORY_MODE = 0755;

// Search context handed through a directory listing.
struct result_t {
  bool found = false;
  std::string name;
  UpdaterStoreItem* item = nullptr;
  // itemBase is the directory part of the matched path and itemName is its last component, so
  // assign can rebuild base/name from what was listed.
  std::string itemBase, itemName;
  bool itemIsDirectory = false;
};

// Collects the name and is-directory flag of each entry of directory, in listing order.
struct list_t {
  std::string directory;
  std::vector<std::pair<std::string, bool>> entries;
};

// Returns the text after the last '/', or the whole path when it has none; "store/40F5849A" gives
// "40F5849A".
const char* _entry_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool _is_dot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Returns true for entries that do not match and false at the match, so the search ends at the
// first entry of that exact name.
bool _find_item(const aDirectoryListData* data, void* context) {
  auto* result = static_cast<result_t*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
           int(data->isDirectory), int(data->size), result->name.c_str());
  const char* name = _entry_name(data->path);
  // The whole name: a folder 40F5849A.old is not the device 40F5849A.
  if (_is_dot(name) || result->name != name) return true;
  result->found = true;
  // Keeps the path up to the name, minus its slash: in "store/40F5849A" the name starts at offset
  // 6, so 6 - 1 = 5 characters give "store"; a path without a slash gives an empty base.
  result->itemBase.assign(data->path, size_t(name - data->path) - (name > data->path ? 1 : 0));
  result->itemName = name;
  result->itemIsDirectory = data->isDirectory != 0;
  return false;
}

bool _find_items(const aDirectoryListData* data, void* context) {
  auto* list = static_cast<list_t*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path,
           int(data->isDirectory), int(data->size));
  const char* name = _entry_name(data->path);
  // Names starting with '.' are skipped, which drops ".", "..", the settings file and the hidden
  // temporaries of StoreFiles.
  if (name[0] != '.') list->entries.push_back({name, data->isDirectory != 0});
  return true;
}

// Lists directory for the entry called name.
result_t _find_entry(const std::string& directory, const std::string& name) {
  result_t result;
  result.name = name;
  aDirectory_List(directory.c_str(), _find_item, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
           result.found ? "Found" : "Not Found", name.c_str());
  return result;
}

void _ensure_directory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Cleared first so that a stale errno is not reported when aDirectory_Ensure fails without
    // setting one.
    errno = 0;
    aErr err = aDirectory_Ensure(path.c_str(), STORE_DIRECTORY_MODE);
    const int error_number = errno;  // of the mkdir that failed
    if (err != aErrNone)
      throw StoreError("UpdaterStore: Could not create directory " + path + " error " + std::to_string(err),
                       error_number);
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
  } else if (!S_ISDIR(st.st_mode)) {
    throw StoreError("UpdaterStore: " + path + " exists and is a file", ENOTDIR);
  } else {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  }
}

}  // namespace

// ---- UpdaterStoreItem ----

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& name,
                                   store_item_t kind, bool readOnly) {
  assign(base, name, kind, readOnly);
}

void UpdaterStoreItem::assign(const std::string& base, const std::string& name,
                              store_item_t kind, bool readOnly) {
  m_basePath = base;
  m_name = name;
  m_kind = kind;
  // Reset before loading so that nothing of a previously assigned entry survives when an item is
  // refilled.
  m_settings = KeyValueStore();
  // The second argument, !readOnly, decides whether Load may create the settings file when it is
  // missing.
  m_settings.Load(BuildPath(base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr)
                      .c_str(),
                  !readOnly);
}

bool UpdaterStoreItem::IsValid() const { return !m_basePath.empty() && !m_name.empty(); }

std::string UpdaterStoreItem::Path() const {
  return BuildPath(m_basePath.c_str(), m_name.c_str(), nullptr);
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data,
                                 size_t length, int* error_number) {
  // Cleared first so callers see 0 when the function returns before ReplaceFile runs.
  if (error_number != nullptr) *error_number = 0;
  if (data == nullptr) return aErrNotFound;
  // A name that leaves the device directory is not a store file.
  if (fileName.empty() || fileName.find('/') != std::string::npos || _is_dot(fileName.c_str()))
    return aErrNotFound;
  return StoreFiles::ReplaceFile(BuildPath(Path().c_str(), fileName.c_str(), nullptr), data, length,
                                 error_number);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
  std::string path = BuildPath(Path().c_str(), fileName.c_str(), nullptr);
  // Checked before construction so that a file failing the header check gives the "Invalid bird"
  // message instead of the loader's error.
  if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path);
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
  // Compares whole names and skips only "." and "..", so a hidden file is found too.
  return _find_entry(Path(), fileName).found;
}

// ---- UpdaterStore ----

UpdaterStore::UpdaterStore(const std::string& path) : m_basePath(path) {
  _ensure_directory(m_basePath);
}

std::string UpdaterStore::SerialName(uint32_t serial) {
  char name[9];
  // Eight upper-case hex digits, zero padded: 0x40F5849A gives "40F5849A" and 0x1F gives
  // "0000001F"; nine bytes hold the digits and the terminator.
  snprintf(name, sizeof name, "%08X", serial);
  return name;
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(SerialName(serial)); }

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
  // The directory is made before the item is built, so the item's settings file can be created
  // inside it.
  _ensure_directory(BuildPath(m_basePath.c_str(), name.c_str(), nullptr));
  return UpdaterStoreItem(m_basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const {
  return FindDevice(SerialName(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) const {
  return findDevice(name, item, false);
}

bool UpdaterStore::findDevice(const std::string& name, UpdaterStoreItem* item, bool readOnly) const {
  result_t result = _find_entry(m_basePath, name);
  // The kind follows what the listing found, so a plain file of that name gives a STORE_ITEM_FILE
  // item.
  if (result.found && item)
    item->assign(result.itemBase, result.itemName,
                 result.itemIsDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE, readOnly);
  return result.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const {
  // A listing only reads: it creates no settings file anywhere.
  UpdaterStoreItem device;
  // An unknown device is not an error: items stays unchanged and true is returned.
  if (!findDevice(SerialName(serial), &device, true)) return true;
  list_t list;
  list.directory = device.Path();
  aDirectory_List(list.directory.c_str(), _find_items, &list);
  // Items are made after the listing: loading their settings may touch the
  // directory being listed.
  for (const auto& entry : list.entries)
    items.emplace_back(list.directory, entry.first,
                       entry.second ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE, true);
  return true;
}
