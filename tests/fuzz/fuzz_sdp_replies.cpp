// Plays arbitrary replies as the i.MX boot ROM to the serial download loader,
// judged by the HID or the UART reply rules, and feeds raw bytes to both
// reply rules and to the HID report collector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "SDPLoader.h"

namespace {

// Each readData takes the next piece of the input: a length byte, then that many bytes.
struct FuzzRom : SDPLoader_Interface {
  const uint8_t* data;
  size_t size, at = 0;
  bool hidRule;
  HID_SDPLoader hid{0, 0};
  Serial_SDPLoader uart{nullptr};

  FuzzRom(const uint8_t* d, size_t n, bool hidRule) : data(d), size(n), hidRule(hidRule) {}
  bool init() override { return true; }
  ssize_t writeData(const std::vector<uint8_t>& p) override {
    if (p.empty() || (p[0] != 1 && p[0] != 2) || p.size() > 1025) std::abort();
    return static_cast<ssize_t>(p.size());
  }
  ssize_t readData(std::vector<uint8_t>& reply, int) override {
    if (at >= size) return 0;
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    reply.insert(reply.end(), data + at, data + at + n);
    at += n;
    return static_cast<ssize_t>(n);
  }
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) override {
    return hidRule ? hid.getDataFromBuffer(reply, index, value) : uart.getDataFromBuffer(reply, index, value);
  }
  bool getHabFromBuffer(const std::vector<uint8_t>& reply, uint32_t& value) override {
    return hidRule ? hid.getHabFromBuffer(reply, value) : uart.getHabFromBuffer(reply, value);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t op = data[0];
  std::vector<uint8_t> raw(data + 1, data + size);

  HID_SDPLoader hid(0, 0);
  Serial_SDPLoader uart(nullptr);
  for (unsigned index = 0; index < 18; ++index) {
    uint32_t a = 0, b = 0;
    hid.getDataFromBuffer(raw, index, a);
    uart.getDataFromBuffer(raw, index, b);
  }
  std::vector<uint8_t> reply;
  size_t added = HID_SDPLoader::appendReport(reply, raw.data(), raw.size());
  if (added > raw.size() || reply.size() != added) std::abort();

  SDPLoader loader;
  if (!loader.setLoader(std::make_unique<FuzzRom>(data + 1, size - 1, (op & 1) != 0))) std::abort();
  loader.init();
  std::vector<uint8_t> image(3000 + (op >> 4), 0x42);
  int result = 0;
  uint64_t fingerprint = 0;
  switch ((op >> 1) & 3) {
    case 0: result = loader.writeLoader(image, 0x20000000); break;
    case 1: result = loader.getFingerprint(fingerprint); break;
    case 2: result = loader.startLoader(0x20000400); break;
    default: result = loader.writeLoaderBlock(raw.data(), raw.size()); break;
  }
  if (result < 0 || result > 8) std::abort();
  return 0;
}
