// File input and output streams over aFile handles.
#include "aFile.h"
#include "aStream.h"

namespace {

// Reads one byte. End of file passes through as aErrEOF, while a null handle, a failed read or a
// read that yields no byte all become aErrIO.
aErr sFileStreamGet(uint8_t* byte, void* ref) {
  aFileHandle file = static_cast<aFileHandle>(ref);
  if (!file) return aErrIO;
  size_t n = 0;
  aErr e = aFile_Read(file, byte, 1, &n);
  if (e == aErrEOF) return aErrEOF;
  return (e == aErrNone && n == 1) ? aErrNone : aErrIO;
}

// Succeeds only when every one of count bytes was written; a short write counts as aErrIO.
aErr sFileStreamWrite(const uint8_t* data, uint64_t count, void* ref) {
  aFileHandle file = static_cast<aFileHandle>(ref);
  if (!file) return aErrIO;
  size_t n = 0;
  aErr e = aFile_Write(file, data, count, &n);
  return (e == aErrNone && n == count) ? aErrNone : aErrIO;
}

aErr sFileStreamPut(uint8_t byte, void* ref) { return sFileStreamWrite(&byte, 1, ref); }

aErr sFileStreamDelete(void* ref) {
  aFileHandle file = static_cast<aFileHandle>(ref);
  if (!file) return aErrIO;
  return aFile_Close(&file);
}

// Read mode builds a stream with get alone, and any other mode one with put and write alone; both
// close the file on delete. Every failure answers aErrResource and leaves *stream untouched.
aErr sCreateFileStream(const char* path, aFileMode mode, aStreamRef* stream) {
  if (!path || !stream) return aErrResource;
  aFileHandle file = aFile_Open(path, mode);
  if (!file) return aErrResource;
  aStreamRef s = mode == aFileModeRead
                     ? aStream_Create(sFileStreamGet, nullptr, nullptr, sFileStreamDelete, file)
                     : aStream_Create(nullptr, sFileStreamPut, sFileStreamWrite,
                                      sFileStreamDelete, file);
  // The stream never took the file, so it is closed here.
  if (!s) {
    aFile_Close(&file);
    return aErrResource;
  }
  *stream = s;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStreamRef* stream) {
  return sCreateFileStream(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRef* stream) {
  return sCreateFileStream(path, aFileModeWrite, stream);
}
