#pragma once
// Reads what the server needs to know about a BIRD file (its descriptor) and
// checks that the file is usable, in bounded pieces: a file of any size costs
// a fixed amount of memory, however far its compressed block list inflates.
#include <cstdint>
#include <string>

struct BirdSummary {
  uint32_t build = 0;
  std::string version;  // descriptor version, cut at the first blank
  std::string model;    // descriptor model name, trailing blanks and NULs removed
};

// Accepts the file open on `fd` (read from offset 0 with pread, so the offset
// is left alone) when it starts with "bird" and two non-zero version bytes,
// its zlib stream ends and inflates to at most eight times its compressed
// size, and its block list holds a descriptor block with a build number that
// is not 0. On refusal `why` says what is wrong. Thread-safe: no shared state.
bool ScanBirdFile(int fd, BirdSummary& out, std::string& why);
