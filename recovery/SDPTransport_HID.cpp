// The i.MX boot ROM's USB HID device through hidapi.
#include <hidapi/hidapi.h>

#include <cstdio>
#include <string>

#include "Log.h"
#include "SDPTransport.h"
#include "aHints.h"
#include "aTime.h"

// Returns before any formatting when the debug channel is off, and builds the whole dump into one
// string so that it goes out as one log line; piece holds at most "FF " and its terminator.
void _printBuffer(const uint8_t* bytes, size_t count) {
  if (!Log::IsActive(DEBUG_iMXSerial)) return;
  std::string text;
  char piece[8];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(piece, sizeof piece, "%X ", bytes[i]);
    text += piece;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendorId_(vendorId), productId_(productId) {}

// The handle is closed before hid_exit, and hid_exit runs only if this object's own hid_init
// succeeded.
HID_SDPLoader::~HID_SDPLoader() {
  if (handle_) hid_close(handle_);
  if (hidInitialised_) hid_exit();
}

// Calling init again after it succeeded does nothing. After a failed hid_open, hidInitialised_
// stays set, so a retry skips hid_init and only opens again.
bool HID_SDPLoader::init() {
  if (handle_) return true;
  if (!hidInitialised_) {
    if (hid_init() != 0) return false;
    hidInitialised_ = true;
  }
  handle_ = hid_open(vendorId_, productId_, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
  if (!handle_) aHint_CheckUSBAccess(vendorId_, productId_);  // attached but not ours to open?
  return handle_ != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (!handle_ || packet.empty()) return -1;
  // The packet goes out unchanged: hidapi takes its first byte as the report ID.
  return hid_write(handle_, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
  if (!handle_) return -1;
  constexpr size_t kReportSize = 65;
  // A ROM that keeps sending reports must not hold the reader: the reply is
  // capped in size and in time.
  uint64_t deadline = aTime_GetMSTicks() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0) * 2 + 1000;
  ssize_t total = 0;
  // Reading stops on a read that times out empty, at SDP_MAX_REPLY bytes, or once past the
  // deadline of twice the time-out plus one second (100 ms gives 1200 ms). The deadline is checked
  // only after a report has arrived.
  while (static_cast<size_t>(total) < SDP_MAX_REPLY) {
    uint8_t report[kReportSize];
    int n = hid_read_timeout(handle_, report, sizeof report, timeoutMs);
    // A failure after some reports keeps what was gathered; a failure before any gives -1.
    if (n < 0) return total ? total : -1;
    if (n == 0) break;
    total += static_cast<ssize_t>(appendReport(reply, report, static_cast<size_t>(n)));
    if (aTime_GetMSTicks() > deadline) break;
  }
  return total;
}

size_t HID_SDPLoader::appendReport(std::vector<uint8_t>& reply, const uint8_t* report, size_t n) {
  // Report 3 carries the 4-byte HAB state whatever length the device pads it to.
  size_t keep = n > 0 && report[0] == 3 && n > 5 ? 5 : n;
  // Report 3 read as 65 bytes keeps 5 (its ID and the HAB word), and report 4 keeps all 65, so a
  // complete reply is 5 + 65 = 70, which is REPLY_SIZE.
  reply.insert(reply.end(), report, report + keep);
  return keep;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) {
  // Offsets 0 to 4 are report 3 and offset 5 is report 4's ID, so word 0 starts at 6 and word 15
  // fills 66 to 69. The word is ORed in, so the caller must clear value first.
  if (reply.size() != REPLY_SIZE || index > 15) return false;
  size_t at = 6 + 4 * static_cast<size_t>(index);
  value |= static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
           static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
  return true;
}

bool HID_SDPLoader::getHabFromBuffer(const std::vector<uint8_t>& reply, uint32_t& value) {
  // The HAB word sits after report 3's ID, little-endian, and replaces value instead of being ORed
  // in.
  if (reply.size() < 5 || reply[0] != 3) return false;
  value = static_cast<uint32_t>(reply[1]) | static_cast<uint32_t>(reply[2]) << 8 |
          static_cast<uint32_t>(reply[3]) << 16 | static_cast<uint32_t>(reply[4]) << 24;
  return true;
}
