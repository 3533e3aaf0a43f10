#pragma once
// Serial download protocol of the i.MX RT1050 boot ROM: liveness check, RAM
// loader writes and the jump that starts the loader, over a pluggable transport.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "SDPTransport.h"

namespace SDP {
// Command types (the byte appears twice in a command).
constexpr uint8_t READ_REGISTER = 0x01;
constexpr uint8_t WRITE_FILE = 0x04;
constexpr uint8_t ERROR_STATUS = 0x05;
constexpr uint8_t JUMP_ADDRESS = 0x0B;
constexpr uint8_t FORMAT_32 = 0x20;
// Status word of a completely written file.
constexpr uint32_t WRITE_COMPLETE = 0x88888888;
// The HAB security state that starts every answer of the ROM: open
// (development) or closed (production). Anything else is not an i.MX ROM.
constexpr uint32_t HAB_OPEN = 0x56787856;
constexpr uint32_t HAB_CLOSED = 0x12343412;
inline bool IsHabState(uint32_t word) { return word == HAB_OPEN || word == HAB_CLOSED; }
// Largest image piece in one data packet.
constexpr size_t MAX_PIECE = 1024;
constexpr int REPLY_TIMEOUT_MS = 100;
constexpr int ALIVE_ATTEMPTS = 5;

// Report 1 and the 16-byte command: type twice, address, format, count, data 0,
// reserved 0; fields big-endian.
std::vector<uint8_t> commandPacket(uint8_t type, uint32_t address, uint8_t format, uint32_t count);
// Report 2 and up to MAX_PIECE image bytes.
std::vector<uint8_t> dataPacket(const uint8_t* bytes, size_t count);
}  // namespace SDP

class SDPLoader {
 public:
  // Results of writeLoader and getFingerprint besides 0.
  static constexpr int REFUSED = 1;     // no transport, or an image that cannot be sent
  static constexpr int NO_ANSWER = 2;   // the ROM does not answer
  static constexpr int SPOKE_UP = 3;    // the ROM replied in the middle of the data
  static constexpr int NOT_CONFIRMED = 4;  // the ROM did not confirm the write
  static constexpr int BAD_HAB = 5;     // a complete answer without a valid HAB state: no i.MX ROM
  static constexpr int INCOMPLETE = 7;  // a reply was not complete
  static constexpr int JUMP_REFUSED = 8;  // the ROM answered the jump with an error status

  SDPLoader() = default;
  ~SDPLoader() = default;
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes the transport when none is set yet; otherwise false, and a
  // std::unique_ptr<SDPLoader_Interface> argument keeps its transport (a
  // pointer to a derived type is converted, so a refused one is released).
  bool setLoader(std::unique_ptr<SDPLoader_Interface>&& transport);
  // 0 when the transport opens, 1 without a transport, 6 when it fails to open.
  int init();
  // Writes one image to RAM at the load address; 0, or one of the codes above.
  int writeLoader(const std::vector<uint8_t>& image, uint32_t address);
  // A loader block: a 4-byte big-endian load address, then the image. Blocks
  // shorter than 4 bytes have no address and are refused before anything is sent.
  int writeLoaderBlock(const uint8_t* block, size_t length);
  // Sends the jump and reads what the ROM says within 100 ms: the HAB state
  // alone means the ROM jumped; a status word after it means it refused (no
  // image vector table at the address, for one), JUMP_REFUSED. 0 otherwise.
  int startLoader(uint32_t address);
  // The HAB state word of the last complete answer (0 before any).
  uint32_t habState() const { return hab_; }
  // ORs CFG1 x 2^32 + CFG0 of the unique-ID fuses into value.
  int getFingerprint(uint64_t& value);

 private:
  int checkConnection();
  bool readWord(uint32_t address, uint32_t& value, bool& complete);

  std::unique_ptr<SDPLoader_Interface> transport_;
  uint32_t hab_ = 0;
};
