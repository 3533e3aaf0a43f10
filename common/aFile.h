#pragma once
// Validated file handles over buffered standard I/O.
#include <cstddef>
#include <cstdint>

#include "aError.h"

typedef uint32_t aFileMode;
enum : aFileMode {
  aFileModeRead = 0,    // "rb"
  aFileModeWrite = 1,   // "wb": created or truncated
  aFileModeAppend = 2,  // "ab+": readable and writable, positioned at the end
};

typedef struct aFile* aFileHandle;

// Seek origins; any other value counts from the start.
enum : int { aSeekStart = 0, aSeekCurrent = 1, aSeekEnd = 2 };

// Longest path accepted by aFile_Exists, aFile_Open and aFile_Delete.
#define aFILE_MAX_PATH 4096

// True only when path is present, not too long, exists and is not a directory.
bool aFile_Exists(const char* path);
// A new handle, or nullptr on any failure.
aFileHandle aFile_Open(const char* path, aFileMode mode);
// Closes and releases *handle; the caller's handle is cleared whenever
// handle is present, also on failure.
aErr aFile_Close(aFileHandle* handle);
aErr aFile_Read(aFileHandle handle, void* buffer, size_t length, size_t* count);
aErr aFile_Write(aFileHandle handle, const void* data, size_t length, size_t* count);
// The target must lie between 0 and the file size inclusive, else aErrRange.
aErr aFile_Seek(aFileHandle handle, int64_t offset, int origin);
aErr aFile_GetSize(aFileHandle handle, size_t* size);
aErr aFile_GetPosition(aFileHandle handle, size_t* position);
// Reads one line including its newline, at most size - 1 characters.
// aErrOverrun when the line fills the buffer without its newline; the rest of
// the line is what the next call reads.
aErr aFile_ReadLine(aFileHandle handle, char* buffer, size_t size, size_t* length);
aErr aFile_Printf(aFileHandle handle, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
aErr aFile_SetUnbuffered(aFileHandle handle);
// Pushes buffered data to the file and the file to the disk (fsync);
// aErrMode for a read handle, aErrIO when either step fails.
aErr aFile_Sync(aFileHandle handle);
// aErrNotFound for a missing file, aErrPermission when denied, else aErrIO.
aErr aFile_Delete(const char* path);
