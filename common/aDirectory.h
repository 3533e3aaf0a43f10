#pragma once
// Directories and bounded path joining for the device library.
#include <cstddef>
#include <cstdint>

#include "aError.h"

#define aDIR_PATH_SEP "/"

// Handed to a listing callback; valid only during the call.
struct aDirectoryListData {
  const char* path;     // listed directory, "/", entry name
  int32_t size;         // low 32 bits of the entry's size in bytes
  int32_t isDirectory;  // 1 for a directory, else 0
};

// Returns true to go on with the listing, false to stop.
typedef bool (*aDirectoryListCallback)(const aDirectoryListData* data, void* context);

// True when path is present, exists and is a directory.
bool aDirectory_Exists(const char* path);
// Creates path and every missing ancestor with mode; aErrPermission when a
// level cannot be created for any reason other than that it already exists.
aErr aDirectory_Ensure(const char* path, uint16_t mode);
// Calls callback for every entry ("." and ".." included); aErrNotFound when the
// directory cannot be opened, else aErrNone (also when stopped early).
aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* context);
// Removes an empty directory: aErrNone, else aErrUnknown.
aErr aDirectory_Delete(const char* path);
// Removes path and everything below it, depth first.
aErr aDirectory_DeleteTree(const char* path);
// Current working directory; aErrParam when it does not fit or cannot be read.
aErr aDirectory_CWD(char* buffer, size_t size);
// The running program's path, cut to size - 1 characters; aErrRead on failure.
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
// The real user's home directory (password database, else "HOME", else
// empty), cut to fit and always terminated. Always aErrNone.
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);
// Joins first and further components (ending with nullptr) into buffer with
// single separators; at most 10 components. aErrParam for bad arguments,
// aErrOverrun when the result does not fit (buffer keeps the joined part).
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);
// aDirectory_BuildPath with exactly two components.
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
