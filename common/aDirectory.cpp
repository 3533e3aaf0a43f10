// Directories and bounded path joining for the device library.
#include "aDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Entry paths longer than 2047 characters do not fit and those entries are skipped.
constexpr size_t aDIR_ENTRY_PATH = 2048;  // room for one entry's full path
constexpr int aDIR_MAX_COMPONENTS = 10;

// The entry's full path, or false when it does not fit the entry buffer.
bool sEntryPath(char (&out)[aDIR_ENTRY_PATH], const char* dir, const char* name) {
  // snprintf returns the length it needed, so a result of 2048 or more means truncation: a
  // 2040-character directory plus "/" and a 10-character name needs 2051 and is rejected.
  int n = snprintf(out, sizeof(out), "%s" aDIR_PATH_SEP "%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof(out);
}

bool sIsDotEntry(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Compares addresses as integers, so any pointer within buffer[0, size) counts as inside.
bool sInside(const char* p, const char* buffer, size_t size) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(buffer);
  return a >= b && a - b < size;
}

// Makes one directory; true when it exists afterwards for whatever reason.
bool sMake(const std::string& path, uint16_t mode) {
  // EEXIST also covers a directory made by someone else between the check and mkdir.
  return aDirectory_Exists(path.c_str()) || mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

bool aDirectory_Exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

aErr aDirectory_Ensure(const char* path, uint16_t mode) {
  if (path == nullptr) return aErrParam;
  if (aDirectory_Exists(path)) return aErrNone;
  std::string full(path);

  // Deepest existing ancestor: creation starts just after it.
  size_t start = 0;
  std::string prefix = full;
  for (size_t cut; (cut = prefix.rfind(aDIR_PATH_SEP)) != std::string::npos;) {
    prefix.resize(cut);
    if (!prefix.empty() && aDirectory_Exists(prefix.c_str())) {
      start = cut + 1;
      break;
    }
  }

  for (size_t i = start; i < full.size(); ++i) {
    if (full[i] != '/') continue;
    // Skipping index 0 avoids creating "" for an absolute path.
    if (i == 0 || full[i - 1] == '/') continue;  // root or a doubled separator
    if (!sMake(full.substr(0, i), mode)) return aErrPermission;
  }
  if (!sMake(full, mode)) return aErrPermission;
  // mkdir reports EEXIST for a regular file too; that is no directory.
  return aDirectory_Exists(path) ? aErrNone : aErrPermission;
}

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* context) {
  if (path == nullptr || callback == nullptr) return aErrParam;
  DIR* dir = opendir(path);
  if (dir == nullptr) return aErrNotFound;
  char full[aDIR_ENTRY_PATH];
  for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
    struct stat st;
    // Entries whose path does not fit or whose status cannot be read are skipped.
    if (!sEntryPath(full, path, e->d_name) || stat(full, &st) != 0) continue;
    // A file of 4 GiB plus 5 bytes reports 5; sizes from 2 GiB up to 4 GiB show as negative.
    aDirectoryListData data{full, static_cast<int32_t>(static_cast<uint32_t>(st.st_size)),
                            S_ISDIR(st.st_mode) ? 1 : 0};
    if (!callback(&data, context)) break;
  }
  closedir(dir);
  return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
  if (path == nullptr) return aErrParam;
  DIR* dir = opendir(path);
  if (dir == nullptr) return aErrNotFound;
  char full[aDIR_ENTRY_PATH];
  for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
    if (sIsDotEntry(e->d_name) || !sEntryPath(full, path, e->d_name)) continue;
    struct stat st;
    // lstat: a link to a directory is removed, never followed.
    if (lstat(full, &st) == 0 && S_ISDIR(st.st_mode)) {
      aDirectory_DeleteTree(full);
      continue;
    }
    // After one failed unlink the walk stops, and the final rmdir then fails.
    if (unlink(full) != 0) {
      perror("aDirectory_DeleteTree");
      printf("---error unlink-ing file [%s]\n", full);
      break;
    }
  }
  closedir(dir);
  return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_CWD(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  return getcwd(buffer, size) != nullptr ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  // readlink writes no terminator, so one byte is kept free for it. A longer path is cut without
  // an error.
  ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  if (n < 0) {
    buffer[0] = '\0';
    return aErrRead;
  }
  buffer[n] = '\0';
  return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  const char* home = nullptr;
  struct passwd entry;
  struct passwd* found = nullptr;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit, so 16384 bytes are used instead.
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr)
    home = found->pw_dir;
  if (home == nullptr) home = getenv("HOME");
  if (home == nullptr) home = "";
  snprintf(buffer, size, "%s", home);
  return aErrNone;
}

static aErr sBuildPath(char* buffer, size_t size, const char* first, va_list rest) {
  if (buffer == nullptr) return aErrParam;
  if (size == 0) return aErrOverrun;
  buffer[0] = '\0';
  const char* parts[aDIR_MAX_COMPONENTS];
  int count = 0;
  for (const char* p = first; p != nullptr; p = va_arg(rest, const char*)) {
    // The buffer is already cleared, so a component inside it is lost.
    if (count == aDIR_MAX_COMPONENTS || sInside(p, buffer, size)) return aErrParam;
    parts[count++] = p;
  }
  if (count == 0) return aErrParam;

  size_t len = strlen(parts[0]);
  // The first component must be shorter than size - 1: with size 8, "abcdef" (6) fits and
  // "abcdefg" gives aErrOverrun.
  if (len >= size - 1) return aErrOverrun;
  memcpy(buffer, parts[0], len + 1);
  for (int i = 1; i < count; ++i) {
    size_t room = size - len - 1;
    // A separator is added only when neither side has one: "a/" + "b" and "a" + "/b" both give
    // "a/b", while "a/" + "/b" gives "a//b".
    if (room > 1 && (len == 0 || buffer[len - 1] != '/') && parts[i][0] != '/') {
      buffer[len++] = '/';
      buffer[len] = '\0';
      --room;
    }
    size_t n = strlen(parts[i]);
    // On overrun the buffer keeps the components joined so far, including any separator just
    // added.
    if (n >= room) return aErrOverrun;
    memcpy(buffer + len, parts[i], n + 1);
    len += n;
  }
  return aErrNone;
}

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
  va_list rest;
  va_start(rest, first);
  aErr err = sBuildPath(buffer, size, first, rest);
  va_end(rest);
  return err;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
  // The cast makes the variadic terminator a real pointer, as va_arg reads const char*.
  return aDirectory_BuildPath(buffer, size, first, second, static_cast<const char*>(nullptr));
}
