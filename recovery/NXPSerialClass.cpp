// LPC17xx ISP commands: connection, synchronisation and the text commands.
#include "NXPSerialClass.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Log.h"
#include "aStream_Serial.h"
#include "aTime.h"

// Indexed by the code GetErrorIndex returns; callers print ERROR_TEXT[code] on any nonzero code,
// and the last entry sits at MAX_ERROR, the value commandCode presets.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

constexpr uint32_t NXPSerialClass::RATES[8];

// Sectors in address order with start, size and number; the final entry, with size 0, catches
// every address past the others.
const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

namespace {
// The unlock code of the LPC ISP protocol.
constexpr const char* kUnlockCommand = "U 23130\r\n";
// Aborts the command in progress; the boot loader then waits for a new one.
constexpr uint8_t kEscape = 0x1B;

constexpr uint32_t KB = 1024;
// Part IDs as the boot loader reports them, with their flash.
const NXPPart kParts[] = {
    {0x26113F37, "LPC1769", 512 * KB, 30}, {0x26013F37, "LPC1768", 512 * KB, 30},
    {0x26012837, "LPC1767", 512 * KB, 30}, {0x26013F33, "LPC1766", 256 * KB, 22},
    {0x26013733, "LPC1765", 256 * KB, 22}, {0x26011922, "LPC1764", 128 * KB, 18},
    {0x25113737, "LPC1759", 512 * KB, 30}, {0x25013F37, "LPC1758", 512 * KB, 30},
    {0x25011723, "LPC1756", 256 * KB, 22}, {0x25011722, "LPC1754", 128 * KB, 18},
};
}  // namespace

// Linear search by the id the J command returns; nullptr for a part not in the table.
const NXPPart* NXPSerialClass::FindPart(long long id) {
  for (const NXPPart& part : kParts)
    if (part.id == id) return &part;
  return nullptr;
}

// Rounds up to the first RATES entry not below rate, so a rate between two entries gets the later
// one.
uint32_t NXPSerialClass::OfferedRate(uint32_t rate) {
  for (uint32_t offered : RATES)
    if (offered >= rate) return offered;
  return RATES[2];  // 9600 for anything above the fastest rate
}

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

aErr NXPSerialClass::Connect(const char* port, uint32_t rate) {
  Disconnect();
  // The rate is normalised first, so baud_ holds an entry of RATES and the search for its index
  // below ends.
  baud_ = OfferedRate(rate);
  uint32_t code = 0;
  while (RATES[code] != baud_) ++code;
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port ? port : "",
           static_cast<int>(code), static_cast<int>(baud_));
  // The serial stream takes the rate as its index in RATES, not as a number of baud.
  aErr e = aStream_CreateSerial(port, code, false, 0, 0, &stream_);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "", aError_GetErrorText(e));
    // A failed create leaves no stream, so WriteRaw and Resume then report aErrConnection.
    stream_ = nullptr;
  }
  return e;
}

aErr NXPSerialClass::Attach(aStreamRef stream, uint32_t rate) {
  Disconnect();
  // The old stream is closed even when the new one is rejected; baud_ takes rate unchanged, not
  // rounded to RATES.
  if (!aVALIDSTREAM(stream)) return aErrParam;
  stream_ = stream;
  baud_ = rate;
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  if (stream_) aStream_Destroy(&stream_);
  stream_ = nullptr;
  return aErrNone;
}

aErr NXPSerialClass::commandCode(const char* command, int& code) {
  // Preset so a failed send or missing reply leaves the catch-all code; callers read it only after
  // aErrNone.
  code = MAX_ERROR;
  aErr e = SendCommand(command);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command, aError_GetErrorText(e));
    return e;
  }
  char line[LINE_SIZE + 1];
  size_t count = 0;
  e = GetLine(line, LINE_SIZE, count, COMMAND_ATTEMPTS);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error no response to command [%s] [%s]\n", command, aError_GetErrorText(e));
    return e;
  }
  // The return code is parsed from the line with the current echo setting.
  code = GetErrorIndex(line, count, echo_);
  return aErrNone;
}

// Reads one line holding a number in any base; text that is not a number is
// no answer at all.
aErr NXPSerialClass::readNumberLine(long long& value, bool isSigned) {
  char line[LINE_SIZE + 1];
  size_t count = 0;
  aErr e = GetLine(line, LINE_SIZE, count, COMMAND_ATTEMPTS);
  if (e != aErrNone) return e;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hex or leading-0 octal; errno is cleared first so ERANGE comes from
  // this conversion only.
  value = isSigned ? std::strtoll(line, &end, 0) : static_cast<long long>(std::strtoull(line, &end, 0));
  // The number must fill the line up to its CR or end: 1234 then CR parses, while 12ab or an empty
  // line is aErrParse.
  if (end == line || errno == ERANGE || (*end != '\r' && *end != '\0')) {
    Log::log(DEBUG_NXPSerial, "Error reply is not a number [%s]\n", line);
    return aErrParse;
  }
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& first, uint8_t& second) {
  int code = 0;
  // A nonzero code is reported as aErrParam; on success two number lines follow, each cut to 8
  // bits.
  aErr e = commandCode("K\r\n", code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }
  long long a = 0, b = 0;
  if ((e = readNumberLine(a, false)) != aErrNone || (e = readNumberLine(b, false)) != aErrNone) return e;
  first = static_cast<uint8_t>(a);
  second = static_cast<uint8_t>(b);
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", first, second);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long long& part) {
  int code = 0;
  // The part ID line is parsed signed and returned whole; FindPart maps it to a known part.
  aErr e = commandCode("J\r\n", code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }
  if ((e = readNumberLine(part, true)) != aErrNone) return e;
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", part);
  return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
  int code = 0;
  aErr e = commandCode("N\r\n", code);
  if (e != aErrNone) return e;
  // Four number lines follow the command's code and fill serial_ in order, each cut to 32 bits.
  for (int i = 0; i < 4; ++i) {
    long long word = 0;
    if ((e = readNumberLine(word, false)) != aErrNone) return e;
    serial_[i] = static_cast<uint32_t>(word);
  }
  Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", serial_[0], serial_[1], serial_[2],
           serial_[3]);
  return aErrNone;
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char command[48];
  // T selects Thumb mode; only the send result is returned and no reply is read.
  std::snprintf(command, sizeof command, "G %u T\r\n", address);
  aErr e = SendCommand(command);
  if (e != aErrNone) Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command, aError_GetErrorText(e));
  return e;
}

aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  int code = 0;
  aErr e = commandCode(on ? "A 1\r\n" : "A 0\r\n", code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }
  // echo_ changes only after the chip accepted the command, so later replies are parsed with the
  // setting the chip really has.
  echo_ = on;
  return aErrNone;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
  char command[48];
  // Asks for the rate with one stop bit; baud_ and the stream stay at the old rate, so the caller
  // must reconnect at the new one.
  std::snprintf(command, sizeof command, "B %u %d\r\n", rate, 1);
  int code = 0;
  aErr e = commandCode(command, code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }
  return aErrNone;
}

aErr NXPSerialClass::Unlock() {
  int code = 0;
  aErr e = commandCode(kUnlockCommand, code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }
  return aErrNone;
}

aErr NXPSerialClass::sectorCommand(char letter, uint32_t first, uint32_t last) {
  // A reversed range is refused before anything is sent; first == last names one sector.
  if (last < first) return aErrParam;
  char command[48];
  std::snprintf(command, sizeof command, "%c %u %u\r\n", letter, first, last);
  int code = 0;
  aErr e = commandCode(command, code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }
  return aErrNone;
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) { return sectorCommand('P', first, last); }

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) { return sectorCommand('E', first, last); }

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  // The flash address must be 256-aligned and count one of 256, 512, 1024 or 4096; CopyLength
  // rounds a count up to these.
  if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
    return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  int code = 0;
  aErr e = commandCode(command, code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }
  return aErrNone;
}

// Rounds up to the next allowed copy size: 300 gives 512 and 4096 stays; anything larger is
// returned unchanged, which CopyToFlash then refuses.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  for (uint32_t length : {256u, 512u, 1024u, 4096u})
    if (count <= length) return length;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (const NXPSector& s : NXP_LPC17XX_sectors) {
    if (s.size == 0) return s.number;
    // The subtraction keeps the test free of overflow near the top of the 32-bit range; e.g.
    // 0x12345 lies in sector 16, which starts at 0x10000 and spans 0x8000.
    if (address >= s.start && address - s.start < s.size) return s.number;
  }
  return 30;
}

aErr NXPSerialClass::Sync() {
  char reply[LINE_SIZE + 1];
  size_t count = 0;
  // Stale bytes from an earlier conversation would be taken for the answer.
  uint8_t stale = 0;
  // Up to 4096 bytes already waiting are discarded, one readByte each, until none is ready.
  for (int i = 0; i < 4096 && readByte(stale) == aErrNone; ++i) {
  }
  Send("?", false);
  // Reads up to the 14 characters of the expected answer; a mismatched reply is only logged below,
  // and the error from Response decides.
  aErr e = Response(reply, sizeof reply - 1, count, "Synchronized\r\n", 14);
  // The reply, terminator included, is kept in syncReply_ for ProbeBootRom, which tells an LPC
  // that said Synchronized apart from other answers.
  std::memcpy(syncReply_, reply, count + 1);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             aError_GetErrorText(e), reply);
    return e;
  }
  if (std::strcmp(reply, "Synchronized\r\n") != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);

  aErr result = aErrNone;
  // Echoing the word back is the second half of the handshake; the chip echoes it and answers OK,
  // and a missing OK marks the sync failed.
  Send("Synchronized\r\n", false);
  Response(reply, sizeof reply - 1, count, "Synchronized\r\n", 13);
  Response(reply, sizeof reply - 1, count, "OK\r\n", 4);
  if (std::strncmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
    result = aErrIO;
  }

  char crystal[32];
  // CRYSTAL_DEFAULT times 1000, rounded to nearest; e.g. 12.0 would send 12000 with CR LF.
  std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(0.5 + CRYSTAL_DEFAULT * 1000));
  Send(crystal, false);
  Response(reply, sizeof reply - 1, count, crystal, std::strlen(crystal) - 1);
  e = Response(reply, sizeof reply - 1, count, "OK\r\n", 4);
  // The crystal step runs even after a failed OK so the exchange is complete, but the earlier
  // failure is what returns.
  if (result != aErrNone) return result;
  if (e == aErrNone && std::strncmp(reply, "OK", 2) != 0) {
    // A chip that refuses the crystal value is not synchronised.
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
    e = aErrIO;
  }
  return e;
}

aErr NXPSerialClass::WriteRaw(const uint8_t* bytes, size_t count) {
  if (!stream_) return aErrConnection;
  if (Log::IsActive(DEBUG_NXPSerial_SR)) dumpSent(reinterpret_cast<const char*>(bytes), count);
  return aStream_Write(stream_, bytes, count);
}

// Polls readByte, sleeping 1 ms whenever nothing is ready, until want bytes arrive or the deadline
// passes; any other read error ends early, waitMs 0 collects only what is already there, and no
// terminator is written.
size_t NXPSerialClass::ReadRaw(uint8_t* bytes, size_t want, uint32_t waitMs) {
  size_t got = 0;
  const uint64_t deadline = aTime_GetMSTicks() + waitMs;
  while (got < want) {
    uint8_t byte = 0;
    aErr e = readByte(byte);
    if (e == aErrNone) {
      bytes[got++] = byte;
      continue;
    }
    if (e != aErrNotReady || aTime_GetMSTicks() >= deadline) break;
    aTime_MSSleep(1);
  }
  return got;
}

aErr NXPSerialClass::Resume() {
  if (!stream_) return aErrConnection;
  // ESC aborts any half-typed command, e.g. the zero bytes ProbeBootRom sent, so the next line
  // starts clean.
  aErr e = WriteRaw(&kEscape, 1);
  if (e != aErrNone) return e;
  // Whatever the aborted command still had to say (or its echo) is not the answer.
  aTime_MSSleep(WAIT_TIME_MS(1, baud_) + 20);
  uint8_t junk[64];
  for (int i = 0; i < 64 && ReadRaw(junk, sizeof junk, 0) > 0; ++i) {
  }
  const char* command = "A 1\r\n";
  if ((e = WriteRaw(reinterpret_cast<const uint8_t*>(command), std::strlen(command))) != aErrNone) return e;
  // With echo on the command comes back before the code; with echo off only the code.
  char reply[LINE_SIZE + 1];
  // Eight bytes is exactly the echoed form, A 1 CR LF then 0 CR LF; the echo-off answer is three
  // bytes and ends the read at the deadline.
  size_t count = ReadRaw(reinterpret_cast<uint8_t*>(reply), 8, WAIT_TIME_MS(8, baud_) + 100);
  reply[count] = '\0';
  Log::log(DEBUG_NXPSerial, "Resume() answer [%s]\n", reply);
  const bool echoed = std::strcmp(reply, "A 1\r\n0\r\n") == 0;
  // Bytes that fit neither form give aErrIO and silence gives aErrNotReady; ProbeBootRom counts
  // aErrIO as having heard something.
  if (!echoed && std::strcmp(reply, "0\r\n") != 0) return count ? aErrIO : aErrNotReady;
  // Either accepted answer means A 1 took effect, so echo is on from here.
  echo_ = true;
  return aErrNone;
}
