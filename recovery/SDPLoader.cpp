// i.MX RT1050 serial download protocol: status, write file, read register, jump.
#include "SDPLoader.h"

#include <algorithm>

#include "Log.h"
#include "aError.h"

namespace SDP {

// The packet is 17 bytes: report ID 1, the type in bytes 1 and 2, the address in bytes 3–6, the
// format in byte 7, the count in bytes 8–11 and zeros in bytes 12–16. Fields are most significant
// byte first, so address 0x20000000 puts 20 00 00 00 into bytes 3–6.
std::vector<uint8_t> commandPacket(uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
  std::vector<uint8_t> p(17, 0);
  p[0] = 1;
  p[1] = p[2] = type;
  for (int i = 0; i < 4; ++i) {
    p[3 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
  }
  p[7] = format;
  return p;
}

std::vector<uint8_t> dataPacket(const uint8_t* bytes, size_t count) {
  // Longer input is cut to MAX_PIECE without notice, so callers must advance by the same minimum.
  // A 2500-byte image goes as packets of 1025, 1025 and 453 bytes, each including the report byte.
  count = std::min(count, MAX_PIECE);
  std::vector<uint8_t> p;
  p.reserve(count + 1);
  p.push_back(2);
  p.insert(p.end(), bytes, bytes + count);
  return p;
}

}  // namespace SDP

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>&& transport) {
  // The argument is moved from only on success, so a refused transport stays with the caller.
  if (!transport || transport_) return false;
  transport_ = std::move(transport);
  return true;
}

int SDPLoader::init() {
  if (!transport_) return 1;
  // Without a transport the result is 1. A failed open gives aErrIO as an int.
  return transport_->init() ? 0 : static_cast<int>(aErrIO);
}

// 0 when the ROM answers the status command with a valid HAB state.
int SDPLoader::checkConnection() {
  const std::vector<uint8_t> status = SDP::commandPacket(SDP::ERROR_STATUS, 0, 0, 0);
  // checkConnection does not test transport_, so callers check it first. The status command is
  // sent up to five times; the first reply that yields a data word decides the result.
  for (int attempt = 0; attempt < SDP::ALIVE_ATTEMPTS; ++attempt) {
    ssize_t written = transport_->writeData(status);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
    _printBuffer(status.data(), status.size());
    std::vector<uint8_t> reply;
    ssize_t n = transport_->readData(reply, SDP::REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", n);
    _printBuffer(reply.data(), reply.size());
    uint32_t value = 0;
    if (written > 0 && transport_->getDataFromBuffer(reply, 0, value)) {
      // hab_ is cleared first so that a failed HAB read leaves 0 rather than an older state.
      hab_ = 0;
      transport_->getHabFromBuffer(reply, hab_);
      if (SDP::IsHabState(hab_)) return 0;
      Log::log(DEBUG_iMXSerial, "Error: HAB state %08X is not that of an iMX boot ROM\n", hab_);
      return BAD_HAB;
    }
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return NO_ANSWER;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address) {
  if (!transport_) return REFUSED;
  // The image size must fit the 32-bit count field of the command.
  if (image.empty() || image.size() > UINT32_MAX) {
    Log::log(DEBUG_iMXSerial, "Loader image of %zu bytes refused\n", image.size());
    return REFUSED;
  }
  const int alive = checkConnection();
  if (alive != 0) return alive;

  const std::vector<uint8_t> command =
      SDP::commandPacket(SDP::WRITE_FILE, address, SDP::FORMAT_32, static_cast<uint32_t>(image.size()));
  ssize_t res = transport_->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(command.data(), command.size());
  if (res < 0) return NOT_CONFIRMED;

  int total = 0;
  int loop = 0;
  for (size_t pos = 0; pos < image.size(); ++loop) {
    // The ROM speaks during the data phase only to report an error; stop at
    // once so that its status is not overrun by more data.
    std::vector<uint8_t> early;
    // A zero timeout makes this a poll that does not hold up the transfer when the ROM is silent.
    if (transport_->readData(early, 0) > 0) {
      _printBuffer(early.data(), early.size());
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return SPOKE_UP;
    }
    size_t piece = std::min(SDP::MAX_PIECE, image.size() - pos);
    const std::vector<uint8_t> data = SDP::dataPacket(image.data() + pos, piece);
    res = transport_->writeData(data);
    pos += piece;
    if (res < 0) {
      Log::log(DEBUG_iMXSerial, "Error writing loader data. Aborting\n");
      return NOT_CONFIRMED;
    }
    total += static_cast<int>(res);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", res, total, loop,
             static_cast<long>(pos), static_cast<ssize_t>(data.size()));
  }

  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  std::vector<uint8_t> reply;
  transport_->readData(reply, SDP::REPLY_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(reply.data(), reply.size());
  uint32_t status = 0;
  // Success needs the first data word to be the write-complete status; any other word, or none,
  // gives NOT_CONFIRMED.
  if (transport_->getDataFromBuffer(reply, 0, status) && status == SDP::WRITE_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return 0;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return NOT_CONFIRMED;
}

int SDPLoader::writeLoaderBlock(const uint8_t* block, size_t length) {
  if (!block || length < 4) {
    Log::log(DEBUG_iMXSerial, "Loader block of %zu bytes has no load address; refused\n", block ? length : 0);
    return REFUSED;
  }
  // The first four bytes are read most significant first: 20 00 00 00 gives 0x20000000. A block of
  // exactly four bytes leaves an empty image, which writeLoader refuses.
  uint32_t address = static_cast<uint32_t>(block[0]) << 24 | static_cast<uint32_t>(block[1]) << 16 |
                     static_cast<uint32_t>(block[2]) << 8 | block[3];
  return writeLoader(std::vector<uint8_t>(block + 4, block + length), address);
}

int SDPLoader::startLoader(uint32_t address) {
  if (!transport_) return REFUSED;
  const std::vector<uint8_t> jump = SDP::commandPacket(SDP::JUMP_ADDRESS, address, 0, 0);
  // A failed write is not checked. Silence afterwards still returns 0, because only a reply with a
  // status word counts as a refusal.
  ssize_t res = transport_->writeData(jump);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(jump.data(), jump.size());
  std::vector<uint8_t> reply;
  transport_->readData(reply, SDP::REPLY_TIMEOUT_MS);
  _printBuffer(reply.data(), reply.size());
  uint32_t status = 0;
  if (transport_->getDataFromBuffer(reply, 0, status)) {
    Log::log(DEBUG_iMXSerial, "Jump to %08X refused, status %08X\n", address, status);
    return JUMP_REFUSED;
  }
  return 0;
}

// Returns false only when the command cannot be written. `complete` tells whether a data word came
// back, and `value` stays 0 when none did.
bool SDPLoader::readWord(uint32_t address, uint32_t& value, bool& complete) {
  const std::vector<uint8_t> read = SDP::commandPacket(SDP::READ_REGISTER, address, SDP::FORMAT_32, 4);
  ssize_t res = transport_->writeData(read);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
  _printBuffer(read.data(), read.size());
  if (res < 0) return false;
  std::vector<uint8_t> reply;
  transport_->readData(reply, SDP::REPLY_TIMEOUT_MS);
  _printBuffer(reply.data(), reply.size());
  value = 0;
  complete = transport_->getDataFromBuffer(reply, 0, value);
  return true;
}

// The liveness check runs first, so a missing ROM gives NO_ANSWER or BAD_HAB before any fuse is
// read.
int SDPLoader::getFingerprint(uint64_t& value) {
  if (!transport_) return REFUSED;
  const int alive = checkConnection();
  if (alive != 0) return alive;
  uint32_t words[2] = {0, 0};
  const uint32_t offsets[2] = {IMX1050::CFG0_OFFSET, IMX1050::CFG1_OFFSET};
  for (int i = 0; i < 2; ++i) {
    bool complete = false;
    if (!readWord(IMX1050::OCOTP_BASE_ADDRESS + offsets[i], words[i], complete)) return NO_ANSWER;
    if (!complete) return INCOMPLETE;
  }
  // value is ORed into, not assigned, and is left untouched on every failure path. With CFG1
  // 0x11223344 and CFG0 0x55667788, the bits ORed in are 0x1122334455667788.
  value |= static_cast<uint64_t>(words[1]) << 32 | words[0];
  Log::log(DEBUG_iMXSerial, "Fingerprint: %08X%08X\n", words[1], words[0]);
  return 0;
}
