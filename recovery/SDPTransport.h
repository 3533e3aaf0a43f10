#pragma once
// Byte transports of the i.MX boot ROM's serial download protocol: the ROM's
// USB HID device and its UART.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct hid_device_;

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

// Longest reply a transport collects in one readData; a ROM that keeps
// talking past it is cut off there (and its reply is then not complete).
constexpr size_t SDP_MAX_REPLY = 1024;

class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the transport.
  virtual bool init() = 0;
  // Sends one packet whose first byte is its report ID; bytes sent, negative on error.
  virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
  // Appends everything that arrives within the time-out; count appended, negative on error.
  virtual ssize_t readData(std::vector<uint8_t>& reply, int timeoutMs) = 0;
  // ORs status word `index` (0 to 15) of a complete reply into value.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) = 0;
  // The HAB state word that starts a complete reply.
  virtual bool getHabFromBuffer(const std::vector<uint8_t>& reply, uint32_t& value) = 0;
};

// The ROM's HID device through hidapi: output report 1 (command) and 2 (data);
// input report 3 (HAB state, 4 bytes) and 4 (64 bytes).
class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(uint16_t vendorId, uint16_t productId);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  bool init() override;
  ssize_t writeData(const std::vector<uint8_t>& packet) override;
  ssize_t readData(std::vector<uint8_t>& reply, int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) override;
  bool getHabFromBuffer(const std::vector<uint8_t>& reply, uint32_t& value) override;

  // A complete reply is report 3 (5 bytes) and report 4 (65 bytes).
  static constexpr size_t REPLY_SIZE = 70;
  // Appends one input report of n bytes as the reply counts it (report 3 as
  // its 5 bytes, whatever it was padded to); returns the bytes appended.
  static size_t appendReport(std::vector<uint8_t>& reply, const uint8_t* report, size_t n);

 private:
  hid_device_* handle_ = nullptr;
  bool hidInitialised_ = false;
  uint16_t vendorId_;
  uint16_t productId_;
};

struct PrivateSerial_SDPLoader;

// The ROM's UART at 115200 8N1; report IDs are never sent and replies carry none.
class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // The path is the caller's and must outlive the transport.
  explicit Serial_SDPLoader(const char* portPath);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  bool init() override;
  ssize_t writeData(const std::vector<uint8_t>& packet) override;
  ssize_t readData(std::vector<uint8_t>& reply, int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) override;
  bool getHabFromBuffer(const std::vector<uint8_t>& reply, uint32_t& value) override;

  // The ROM's UART rate; its bytes take ten bit times each.
  static constexpr uint32_t BAUD = 115200;
  // Longest a reply takes to begin once the bytes before it are on the wire.
  static constexpr int ANSWER_MS = 100;
  // Milliseconds the line needs for `bytes` (rounded up).
  static uint64_t WireMs(uint64_t bytes) { return (bytes * 10 * 1000 + BAUD - 1) / BAUD; }

  // How long writeData keeps retrying a port that takes nothing.
  static constexpr int WRITE_STALL_MS = 2000;
  // Pause after configuring the port, before the first exchange.
  static constexpr int SETTLE_MS = 1000;

 private:
  std::unique_ptr<PrivateSerial_SDPLoader> d_;
};

// Writes every byte as "%X " and a newline to the debug log (i.MX package).
void _printBuffer(const uint8_t* bytes, size_t count);
