// Validated file handles over buffered standard I/O.
#include "aFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Set on a handle only once its stream has opened, and cleared at close.
constexpr uint32_t aFILECHECK = 0xFEED;

// Last transfer direction on the stream: standard I/O needs a positioning
// call between output and input on an update ("ab+") stream.
enum LastOp : uint32_t { opNone, opRead, opWrite };

}  // namespace

struct aFile {
  FILE* stream;
  aFileMode mode;
  uint32_t check;
  // Holds a LastOp value, which sSwitchTo compares with the next transfer.
  uint32_t lastOp;
};

#define aVALIDFILE(h) ((h) != nullptr && (h)->check == aFILECHECK)

// Append handles are opened "ab+", so they may both read and write.
static bool sCanRead(const aFile* f) { return f->mode == aFileModeRead || f->mode == aFileModeAppend; }
static bool sCanWrite(const aFile* f) { return f->mode == aFileModeWrite || f->mode == aFileModeAppend; }

static void sSwitchTo(aFile* f, uint32_t op) {
  // The positioning call is made only when the direction really changes; the first transfer after
  // opening or seeking skips it.
  if (f->lastOp != opNone && f->lastOp != op) fseeko(f->stream, 0, SEEK_CUR);
  f->lastOp = op;
}

static bool sPathAcceptable(const char* path) {
  // strnlen stops at 4097 characters, so a path of 4096 is accepted, a longer one is refused, and
  // the scan never goes further.
  return path != nullptr && strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

// Size by moving to the end and back, so data still buffered counts.
static aErr sSize(aFile* f, off_t* size) {
  off_t saved = ftello(f->stream);
  if (saved < 0) return aErrIO;
  if (fseeko(f->stream, 0, SEEK_END) != 0) return aErrIO;
  off_t end = ftello(f->stream);
  // The saved position is restored before end is checked, so the stream is left where it was.
  if (fseeko(f->stream, saved, SEEK_SET) != 0 || end < 0) return aErrIO;
  *size = end;
  return aErrNone;
}

bool aFile_Exists(const char* path) {
  if (!sPathAcceptable(path)) return false;
  struct stat st;
  // A directory counts as not existing.
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFileHandle aFile_Open(const char* path, aFileMode mode) {
  if (path == nullptr || path[0] == '\0' || !sPathAcceptable(path)) return nullptr;
  static const char* const kModes[] = {"rb", "wb", "ab+"};
  // mode indexes kModes, so values above 2 are refused; the type is unsigned, so no value can fall
  // below 0.
  if (mode > aFileModeAppend) return nullptr;
  aFile* f = new (std::nothrow) aFile{nullptr, mode, 0, opNone};
  if (f == nullptr) return nullptr;
  f->stream = fopen(path, kModes[mode]);
  if (f->stream == nullptr) {
    int saved = errno;  // callers such as the settings file report it
    delete f;
    errno = saved;
    return nullptr;
  }
  // Reading on an "ab+" stream starts at an implementation-chosen place, so the handle is placed
  // at the end explicitly.
  if (mode == aFileModeAppend) fseeko(f->stream, 0, SEEK_END);
  f->check = aFILECHECK;
  return f;
}

aErr aFile_Close(aFileHandle* handle) {
  if (handle == nullptr) return aErrParam;
  aFile* f = *handle;
  *handle = nullptr;
  if (!aVALIDFILE(f)) return aErrParam;
  // A failing close means buffered data never reached the file.
  aErr err = fclose(f->stream) == 0 ? aErrNone : aErrIO;
  // The check is cleared before delete, so the record no longer carries the valid mark.
  f->check = 0;
  f->stream = nullptr;
  delete f;
  return err;
}

aErr aFile_Read(aFileHandle f, void* buffer, size_t length, size_t* count) {
  if (!aVALIDFILE(f)) return aErrParam;
  if (!sCanRead(f)) return aErrMode;
  if (buffer == nullptr) return aErrParam;
  sSwitchTo(f, opRead);
  size_t n = fread(buffer, 1, length, f->stream);
  if (count != nullptr) *count = n;
  // A partial read returns aErrNone with *count below length; a request for zero bytes is always
  // aErrNone.
  if (n == 0 && length > 0) return ferror(f->stream) ? aErrIO : aErrEOF;
  return aErrNone;
}

aErr aFile_Write(aFileHandle f, const void* data, size_t length, size_t* count) {
  if (!aVALIDFILE(f)) return aErrParam;
  if (!sCanWrite(f)) return aErrMode;
  if (data == nullptr) return aErrParam;
  sSwitchTo(f, opWrite);
  size_t n = fwrite(data, 1, length, f->stream);
  if (count != nullptr) *count = n;
  // A short write is a failure too, not only an empty one.
  return n < length ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFileHandle f, int64_t offset, int origin) {
  if (!aVALIDFILE(f)) return aErrParam;
  off_t base = 0;
  off_t size = 0;
  if (origin == aSeekCurrent) {
    base = ftello(f->stream);
    if (base < 0) return aErrIO;
  }
  if (sSize(f, &size) != aErrNone) return aErrIO;
  if (origin == aSeekEnd) base = size;
  // base and size are non-negative, so the range test cannot overflow.
  if (offset < -static_cast<int64_t>(base) || offset > static_cast<int64_t>(size - base)) return aErrRange;
  if (fseeko(f->stream, base + offset, SEEK_SET) != 0) return aErrIO;
  if (ftello(f->stream) < 0) return aErrIO;
  // A seek is itself a positioning call, so the next transfer needs no switch.
  f->lastOp = opNone;
  return aErrNone;
}

aErr aFile_GetSize(aFileHandle f, size_t* size) {
  if (!aVALIDFILE(f) || size == nullptr) return aErrParam;
  *size = 0;
  off_t end = 0;
  if (sSize(f, &end) != aErrNone) return aErrIO;
  *size = static_cast<size_t>(end);
  return aErrNone;
}

aErr aFile_GetPosition(aFileHandle f, size_t* position) {
  if (!aVALIDFILE(f)) return aErrParam;
  off_t pos = ftello(f->stream);
  if (pos < 0) return aErrIO;
  if (position != nullptr) *position = static_cast<size_t>(pos);
  return aErrNone;
}

aErr aFile_ReadLine(aFileHandle f, char* buffer, size_t size, size_t* length) {
  if (!aVALIDFILE(f)) return aErrParam;
  if (length != nullptr) *length = 0;
  if (buffer == nullptr) return aErrParam;
  if (size > 0) buffer[0] = '\0';
  if (!sCanRead(f)) return aErrMode;
  // A size of 2 reads a single character plus the terminator.
  if (size < 2) return aErrParam;  // no room for a single character
  sSwitchTo(f, opRead);
  size_t n = 0;
  // The stream lock is held for the whole loop, which is what makes the unlocked getc and feof
  // calls allowed.
  flockfile(f->stream);
  while (n < size - 1) {
    int c = getc_unlocked(f->stream);
    if (c == EOF) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  bool atEnd = feof_unlocked(f->stream) != 0;
  funlockfile(f->stream);
  buffer[n] = '\0';
  if (length != nullptr) *length = n;
  // Nothing read and not at end of file means a read error.
  if (n == 0) return atEnd ? aErrEOF : aErrIO;
  // With size 5 and the line "abcd\n", the call returns "abcd" with aErrOverrun, and the next call
  // returns "\n".
  if (n == size - 1 && buffer[n - 1] != '\n') return aErrOverrun;
  return aErrNone;
}

aErr aFile_Printf(aFileHandle f, const char* format, ...) {
  if (!aVALIDFILE(f)) return aErrParam;
  if (!sCanWrite(f)) return aErrMode;
  if (format == nullptr) return aErrParam;
  sSwitchTo(f, opWrite);
  va_list args;
  va_start(args, format);
  int rc = vfprintf(f->stream, format, args);
  va_end(args);
  return rc < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFileHandle f) {
  if (!aVALIDFILE(f)) return aErrParam;
  if (!sCanWrite(f)) return aErrMode;
  // The C standard requires setvbuf before any other operation on the stream, so this belongs
  // right after aFile_Open; a failure is reported as aErrMode.
  return setvbuf(f->stream, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Sync(aFileHandle f) {
  if (!aVALIDFILE(f)) return aErrParam;
  if (!sCanWrite(f)) return aErrMode;
  if (fflush(f->stream) != 0) return aErrIO;
  // fflush moves the library's buffer to the kernel, and fsync then moves the kernel's copy to the
  // disk.
  return fsync(fileno(f->stream)) == 0 ? aErrNone : aErrIO;
}

aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (!sPathAcceptable(path)) return aErrFileNameLength;
  // errno is read immediately after unlink fails, before anything else can change it.
  if (unlink(path) == 0) return aErrNone;
  switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
  }
}
