// Loads arbitrary bytes as a BIRD file and runs every reader and patcher on
// the result. The bytes reach the loader through an in-memory file.
// Inputs beginning with "bird" are taken as whole files (header and zlib
// stream as given); any other input is taken as a block list and compressed
// here, so that mutations reach the block scanner instead of dying in zlib.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include <cstdint>
#include <cstdio>
#include <string>

#include "BirdFile.h"
#include "Log.h"

namespace {
int g_fd = -1;
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fd = memfd_create("fuzz_bird", 0);
  if (g_fd < 0) return 1;
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  // Log and dump formatting read block bytes too, so keep them on.
  static FILE* sink = fopen("/dev/null", "w");
  Log::SetOutput(sink);
  Log::ActivatePackage(DEBUG_BirdFile);
  if (!freopen("/dev/null", "w", stdout)) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file_bytes;
  if (size >= 4 && memcmp(data, "bird", 4) == 0) {
    file_bytes.assign(data, data + size);
  } else {
    uLongf packed = compressBound(uLong(size));
    file_bytes = {'b', 'i', 'r', 'd', 1, 1};
    file_bytes.resize(6 + packed);
    if (compress(file_bytes.data() + 6, &packed, data, uLong(size)) != Z_OK) return 0;
    file_bytes.resize(6 + packed);
  }
  if (ftruncate(g_fd, 0) != 0 ||
      pwrite(g_fd, file_bytes.data(), file_bytes.size(), 0) != ssize_t(file_bytes.size()))
    return 0;
  BirdFile::VerifyFile(g_path);
  BirdFile file;
  try {
    file = BirdFile(g_path);
  } catch (...) {
    return 0;
  }
  for (uint8_t type = 0; type < 8; type++) file.FindBlocks(type);
  file.GetBuild();
  file.GetVersion();
  file.ValidateSerialNumber(file.GetSerialNumber());
  file.ValidateModel("Saffiron");
  BirdFile copy(file);
  copy.ReplaceSerialNumber(0x40F5849A);
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  copy.DecodeFirmwareBlocks(key);
  file.DumpBlocks(BirdFile::BLOCK_FIRMWARE);
  file.DumpBlocks(BirdFile::BLOCK_DESCRIPTOR);
  return 0;
}
