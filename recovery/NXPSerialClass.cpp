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
}  // namespace

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

aErr NXPSerialClass::Connect(const char* port, uint32_t rate) {
  Disconnect();
  uint32_t code = 2;  // 9600 for anything above the fastest rate
  for (uint32_t i = 0; i < 8; ++i) {
    if (RATES[i] >= rate) {
      code = i;
      break;
    }
  }
  baud_ = RATES[code];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port ? port : "",
           static_cast<int>(code), static_cast<int>(baud_));
  aErr e = aStream_CreateSerial(port, code, false, 0, 0, &stream_);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port ? port : "", aError_GetErrorText(e));
    stream_ = nullptr;
  }
  return e;
}

aErr NXPSerialClass::Attach(aStreamRef stream, uint32_t rate) {
  Disconnect();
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
  value = isSigned ? std::strtoll(line, &end, 0) : static_cast<long long>(std::strtoull(line, &end, 0));
  if (end == line || errno == ERANGE || (*end != '\r' && *end != '\0')) {
    Log::log(DEBUG_NXPSerial, "Error reply is not a number [%s]\n", line);
    return aErrParse;
  }
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& first, uint8_t& second) {
  int code = 0;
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
  echo_ = on;
  return aErrNone;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
  char command[48];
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

uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  for (uint32_t length : {256u, 512u, 1024u, 4096u})
    if (count <= length) return length;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  for (const NXPSector& s : NXP_LPC17XX_sectors) {
    if (s.size == 0) return s.number;
    if (address >= s.start && address - s.start < s.size) return s.number;
  }
  return 30;
}

aErr NXPSerialClass::Sync() {
  char reply[LINE_SIZE + 1];
  size_t count = 0;
  // Stale bytes from an earlier conversation would be taken for the answer.
  uint8_t stale = 0;
  for (int i = 0; i < 4096 && readByte(stale) == aErrNone; ++i) {
  }
  Send("?", false);
  aErr e = Response(reply, sizeof reply - 1, count, "Synchronized\r\n", 14);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             aError_GetErrorText(e), reply);
    return e;
  }
  if (std::strcmp(reply, "Synchronized\r\n") != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);

  aErr result = aErrNone;
  Send("Synchronized\r\n", false);
  Response(reply, sizeof reply - 1, count, "Synchronized\r\n", 13);
  Response(reply, sizeof reply - 1, count, "OK\r\n", 4);
  if (std::strncmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
    result = aErrIO;
  }

  char crystal[32];
  std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(0.5 + CRYSTAL_DEFAULT * 1000));
  Send(crystal, false);
  Response(reply, sizeof reply - 1, count, crystal, std::strlen(crystal) - 1);
  e = Response(reply, sizeof reply - 1, count, "OK\r\n", 4);
  if (result != aErrNone) return result;
  if (e == aErrNone && std::strncmp(reply, "OK", 2) != 0) {
    // A chip that refuses the crystal value is not synchronised.
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
    e = aErrIO;
  }
  return e;
}
