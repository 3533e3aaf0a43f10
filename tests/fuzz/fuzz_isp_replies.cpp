// Plays arbitrary bytes as the LPC boot loader's side of one ISP conversation:
// reply lines, echoes, uuencoded data and checksums, plus the line parsers.
// The first byte picks the command and the echo state; the rest is what the
// chip "sends". Anything the client decodes must stay inside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NXPSerialClass.h"
#include "UUEncode.h"
#include "aStream.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// An exhausted source is a failed port, so every read loop ends at once.
aErr sGet(uint8_t* byte, void* ref) {
  Source* s = static_cast<Source*>(ref);
  if (s->at >= s->size) return aErrIO;
  *byte = s->data[s->at++];
  return aErrNone;
}
aErr sPut(uint8_t, void*) { return aErrNone; }
aErr sWrite(const uint8_t*, uint64_t, void*) { return aErrNone; }

void parsers(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool echo : {false, true}) {
    int code = NXPSerialClass::GetErrorIndex(text.c_str(), text.size(), echo);
    if (code < 0 || code > NXPSerialClass::MAX_ERROR) std::abort();
  }
  if (!NXPSerialClass::GetErrorText(text.c_str())) std::abort();
  uint8_t out[64];
  std::memset(out, 0xA5, sizeof out);
  size_t room = size % 50;
  size_t n = UUEncode::uudecode(out, room, text.c_str());
  if (n > room) std::abort();
  for (size_t i = room; i < sizeof out; ++i)
    if (out[i] != 0xA5) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  parsers(data + 1, size - 1);

  Source src{data + 1, size - 1, 0};
  aStreamRef stream = aStream_Create(sGet, sPut, sWrite, nullptr, &src);
  NXPSerialClass isp;
  if (isp.Attach(stream, 115200) != aErrNone) std::abort();
  uint8_t op = data[0];
  if (op & 0x80) isp.SetEcho(false);  // consumes a reply of its own
  std::vector<uint8_t> buffer(1200, 0x5A);
  switch (op & 0x7) {
    case 0: isp.GetDeviceID(); break;
    case 1: {
      uint8_t a, b;
      isp.GetBootLoaderVersion(a, b);
      break;
    }
    case 2: {
      long long part;
      isp.GetPartNumber(part);
      break;
    }
    case 3: isp.Prepare(0, 29); break;
    case 4: isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, buffer.data()); break;
    case 5: isp.Read(0, 1000, buffer.data()); break;
    case 6: isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4096); break;
    default: isp.Unlock(); break;
  }
  return 0;
}
