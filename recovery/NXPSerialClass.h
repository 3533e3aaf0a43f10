#pragma once
// Host side of the serial in-system-programming boot loader of NXP LPC17xx
// microcontrollers: synchronisation, text commands with numeric return codes,
// and uuencoded RAM transfers with checksums.
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aStream.h"

// Milliseconds to move `bytes` and two more at nine bit times each, plus one.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate);

// One flash sector: start address, size, number.
struct NXPSector {
  uint32_t start;
  uint32_t size;
  uint32_t number;
};
// Sectors 0-15 of 4 KB, 16-29 of 32 KB, then an end row {0xFFFFFFFF, 0, 30}.
extern const NXPSector NXP_LPC17XX_sectors[31];

// An LPC17xx part as its boot loader names it (J command): flash size and the
// number of sectors that flash has (the first `sectors` rows of the table above).
struct NXPPart {
  uint32_t id;
  const char* name;
  uint32_t flashBytes;
  uint32_t sectors;
};

class NXPSerialClass {
 public:
  static constexpr int MAX_ERROR = 20;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr uint32_t MAX_READ_RETRY = 3;
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];

  // Rates offered by Connect; the position in this list is the rate code.
  static constexpr uint32_t RATES[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens the port at the first offered rate at least as high as `rate`
  // (9600 for requests above 230400), 8N1. Closes an open stream first.
  aErr Connect(const char* port, uint32_t rate);
  // Uses an already open byte stream instead of a port (taken over; closed by
  // Disconnect and destruction).
  aErr Attach(aStreamRef stream, uint32_t rate);
  aErr Disconnect();

  aErr Sync();
  // What the chip sent back to the opening "?" of the last Sync (empty when
  // nothing came).
  const char* syncReply() const { return syncReply_; }
  // Recognises a boot loader that an earlier conversation left synchronised
  // (it no longer answers "?"): ESC aborts whatever command it was in, then
  // "A 1" must be answered with success. Echo is on afterwards. aErrIO when
  // the answer is not that of an LPC boot loader.
  aErr Resume();
  // Raw bytes for probing a port whose chip is not known yet: WriteRaw sends
  // them as they are; ReadRaw collects up to `want` bytes, waiting at most
  // waitMs for them (returns at once when `want` arrived).
  aErr WriteRaw(const uint8_t* bytes, size_t count);
  size_t ReadRaw(uint8_t* bytes, size_t want, uint32_t waitMs);
  aErr GetBootLoaderVersion(uint8_t& first, uint8_t& second);
  aErr GetPartNumber(long long& part);
  aErr GetDeviceID();
  aErr ExecuteFrom(uint32_t address);
  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t rate);
  aErr Unlock();
  aErr Prepare(uint32_t first, uint32_t last);
  aErr Erase(uint32_t first, uint32_t last);
  aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
  aErr Read(uint32_t address, uint32_t count, uint8_t* data);

  bool echo() const { return echo_; }
  uint32_t baud() const { return baud_; }
  bool connected() const { return stream_ != nullptr; }
  // The unique serial number read by GetDeviceID, words in reply order.
  const uint32_t* deviceSerialNumber() const { return serial_; }

  // Class operations.
  static const char* GetErrorText(const char* text);
  // The part with this ID, or none.
  static const NXPPart* FindPart(long long id);
  // The rate Connect opens for a requested rate.
  static uint32_t OfferedRate(uint32_t rate);
  static uint32_t CopyLength(uint32_t count);
  static uint32_t SectorFromAddress(uint32_t address);
  // The return code carried by a reply line of count bytes: with echo on the
  // digits just before the final CR LF, with echo off the leading digits.
  // 0 is success; a line that carries no code gives MAX_ERROR.
  static int GetErrorIndex(const char* line, size_t count, bool echoOn);

  // Lower-level operations.
  aErr Send(const char* text, bool checkEcho);
  aErr SendCommand(const char* command);
  aErr Response(char* buffer, size_t size, size_t& count, const char* expected, size_t expectedLength);
  aErr GetLine(char* buffer, size_t size, size_t& count, uint32_t attempts);
  aErr GetEcho(const char* expected, size_t count);

  static constexpr uint32_t COMMAND_ATTEMPTS = 100;
  static constexpr uint32_t CHECKSUM_ATTEMPTS = 2000;

 private:
  static constexpr size_t LINE_SIZE = 128;

  aErr readByte(uint8_t& byte);
  aErr writeText(const char* text, size_t length);
  void dumpSent(const char* text, size_t length);
  aErr commandCode(const char* command, int& code);
  aErr sectorCommand(char letter, uint32_t first, uint32_t last);
  aErr readNumberLine(long long& value, bool isSigned);
  aErr writeRound(const uint8_t* data, uint32_t from, uint32_t to);
  aErr readRound(uint8_t* data, uint32_t from, uint32_t count, uint32_t& to, bool& good);

  aStreamRef stream_ = nullptr;
  bool echo_ = true;
  uint32_t baud_ = 0;
  uint32_t serial_[4] = {0, 0, 0, 0};
  char syncReply_[LINE_SIZE + 1] = {0};
};
