// Byte-level conversation with the LPC boot loader: sending text with its
// echo, reading reply lines, and judging return codes. Every read loop is
// bounded by a number of empty reads and by the room of its buffer, so a
// silent or babbling chip ends in an error, never in a hang.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "NXPSerialClass.h"
#include "aTime.h"

namespace {

// Stray bytes GetEcho skips before it gives up on an echo.
constexpr size_t kEchoStrayLimit = 256;

// Each byte becomes two uppercase hex digits, with one space between bytes: "A\r" gives "41 0D".
// The piece buffer has room for " FF" and its terminator.
std::string _hex(const char* text, size_t length) {
  std::string out;
  char piece[8];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(piece, sizeof piece, "%s%02X", i ? " " : "", static_cast<uint8_t>(text[i]));
    out += piece;
  }
  return out;
}

// CR and LF become the two-character escapes \r and \n, and other unprintable bytes become '.', so
// each logged exchange stays on one log line. For example, "OK\r\n" is logged as OK\r\n.
std::string _printable(const char* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (std::isprint(static_cast<unsigned char>(c))) out += c;
    else out += '.';
  }
  return out;
}

}  // namespace

// Each byte takes nine bit times, so the time is bytes × 9 × 1000 / rate ms; the 18000 covers two
// extra bytes. For 10 bytes at 9600: (90000 + 18000) / 9600 = 11 after integer division, plus 1
// gives 12 ms. The 64-bit product keeps large byte counts from overflowing, and rate 0 returns 1
// instead of dividing by zero.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate) {
  if (rate == 0) return 1;
  return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * 9000 + 18000) / rate + 1);
}

// Callers treat aErrNotReady as "no byte yet": they sleep and retry. Every other error ends their
// loop.
aErr NXPSerialClass::readByte(uint8_t& byte) {
  if (!stream_) return aErrConnection;
  return aStream_Read(stream_, &byte, 1);
}

void NXPSerialClass::dumpSent(const char* text, size_t length) {
  // Checking first means the hex and printable strings are built only when this log channel is on.
  if (!Log::IsActive(DEBUG_NXPSerial_SR)) return;
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text, length).c_str(),
           _printable(text, length).c_str());
}

aErr NXPSerialClass::writeText(const char* text, size_t length) {
  if (!stream_) return aErrConnection;
  return aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), length);
}

// The return value reflects only the write. A bad echo is logged by GetEcho, but its result is
// dropped here. The final byte, normally the LF of CR LF, is left unread for the next line reader.
aErr NXPSerialClass::Send(const char* text, bool checkEcho) {
  size_t length = std::strlen(text);
  dumpSent(text, length);
  aErr e = writeText(text, length);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(e));
    return e;
  }
  // A one-byte text has only the byte that is deliberately left unread, so there is nothing to
  // compare.
  if (checkEcho && length > 1) GetEcho(text, length - 1);
  return e;
}

aErr NXPSerialClass::SendCommand(const char* command) {
  size_t length = std::strlen(command);
  dumpSent(command, length);
  aErr e = writeText(command, length);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(e));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(e));
    return e;
  }
  // The echoed LF stays in the input; the reply reader drops it.
  if (echo_ && length > 1) GetEcho(command, length - 1);
  return e;
}

// The expected bytes are matched in order. A byte that differs is skipped as stray, and the match
// position does not move back. The loop ends on a full match, after COMMAND_ATTEMPTS empty reads
// spaced 1 ms apart, after 257 stray bytes, or on a read error. The result is the status of the
// last read, so running out of attempts gives aErrNotReady. Hitting the stray limit still gives
// aErrNone.
aErr NXPSerialClass::GetEcho(const char* expected, size_t count) {
  size_t matched = 0, stray = 0;
  uint32_t attempts = 0;
  aErr e = aErrNone;
  Log::log(DEBUG_NXPSerial_E, "Echo:");
  while (matched < count) {
    uint8_t byte = 0;
    e = readByte(byte);
    if (e == aErrNotReady) {
      if (++attempts >= COMMAND_ATTEMPTS) break;
      aTime_MSSleep(1);
      continue;
    }
    if (e != aErrNone) break;
    if (byte == static_cast<uint8_t>(expected[matched])) {
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
      ++matched;
    } else {
      Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, static_cast<uint8_t>(expected[matched]));
      if (++stray > kEchoStrayLimit) break;  // a chip that babbles never ends the echo
    }
  }
  Log::log(DEBUG_NXPSerial_E, "\n");
  if (matched < count)
    Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
             static_cast<int>(count));
  return e;
}

// The loop stops at CR LF, when size bytes are stored, or when `attempts` is used up. Empty reads
// and dropped leading LFs both use up attempts. The terminator is written at buffer[count], which
// can be buffer[size], so the buffer needs size + 1 bytes. The callers pass LINE_SIZE with arrays
// of LINE_SIZE + 1.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, uint32_t attempts) {
  count = 0;
  uint32_t used = 0;
  aErr e = aErrNone;
  bool terminated = false;
  while (count < size && used < attempts) {
    uint8_t byte = 0;
    e = readByte(byte);
    if (e == aErrNotReady) {
      ++used;
      aTime_MSSleep(1);
      continue;
    }
    if (e != aErrNone) break;
    // A leading LF is the echoed LF that SendCommand and Send leave in the input, not the start of
    // a reply.
    if (count == 0 && byte == '\n') {
      ++used;
      continue;
    }
    buffer[count++] = static_cast<char>(byte);
    if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') {
      terminated = true;
      break;
    }
  }
  buffer[count] = '\0';
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Received:[%s] [%s] %d %s [%s]\n", _hex(buffer, count).c_str(),
             _printable(buffer, count).c_str(), static_cast<int>(count), terminated ? "term" : "non-term",
             aError_GetErrorText(e));
  return e;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLength) {
  count = 0;
  if (size == 0) return aErrParam;
  // The wait covers the time the expected bytes take on the wire, plus 20 ms, before any byte is
  // read.
  uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baud_) + 20;
  Log::log(DEBUG_NXPSerial, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
           static_cast<int>(baud_), static_cast<int>(wait));
  aTime_MSSleep(wait);
  // With an expected text, at most that many bytes are read; otherwise up to size - 1. Either way
  // room is left for the terminator. For example, size 129 with expected "0\r\n" gives a limit of
  // 3.
  size_t limit = expected && expectedLength ? expectedLength : size - 1;
  if (limit > size - 1) limit = size - 1;
  uint32_t attempts = 0;
  aErr e = aErrNone;
  while (count < limit) {
    uint8_t byte = 0;
    e = readByte(byte);
    // A late reply is still taken; a bounded number of empty reads ends it.
    if (e == aErrNotReady && ++attempts < COMMAND_ATTEMPTS) {
      aTime_MSSleep(1);
      continue;
    }
    if (e != aErrNone) break;
    // Empty reads and leading CR, LF or zero bytes count against the same COMMAND_ATTEMPTS budget.
    if (count == 0 && (byte == '\n' || byte == '\r' || byte == 0)) {
      if (++attempts >= COMMAND_ATTEMPTS) {  // endless line ends are no reply either
        e = aErrNotReady;
        break;
      }
      Log::log(DEBUG_NXPSerial_E, byte == '\n'   ? "Response ignoring leading \\n\n"
                                  : byte == '\r' ? "Response ignoring leading \\r\n"
                                                 : "Response ignoring leading 0 byte\n");
      continue;
    }
    // A mismatch is only logged; the byte is still stored, so callers judge the reply by its
    // content.
    if (expected && count < expectedLength && byte != static_cast<uint8_t>(expected[count]))
      Log::log(DEBUG_NXPSerial_E,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               static_cast<int>(count), byte, std::isprint(byte) ? byte : '.',
               std::isprint(static_cast<unsigned char>(expected[count])) ? expected[count] : '.',
               static_cast<uint8_t>(expected[count]));
    buffer[count++] = static_cast<char>(byte);
    if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n') break;
  }
  buffer[count] = '\0';
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Response:[%s] [%s] %d [%s]\n", _hex(buffer, count).c_str(),
             _printable(buffer, count).c_str(), static_cast<int>(count), aError_GetErrorText(e));
  return e;
}

// The code is found in one of two places. With echo on, it is the digit run ending just before CR
// LF, so leftover echo in front is ignored. With echo off, it is the leading digit run. Examples:
// "0\r\n" gives 0; echo on "x12\r\n" gives 12; echo off "1234\r\n" has four digits and gives
// MAX_ERROR.
int NXPSerialClass::GetErrorIndex(const char* line, size_t count, bool echoOn) {
  constexpr size_t TERMINATION_SIZE = 2;
  size_t end = count;
  if (end >= TERMINATION_SIZE && line[end - 2] == '\r' && line[end - 1] == '\n') end -= TERMINATION_SIZE;
  size_t start = 0, stop = 0;
  if (echoOn) {
    // Whatever echo is left comes first; the code is the digit run before CR LF.
    start = stop = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
  } else {
    while (stop < end && std::isdigit(static_cast<unsigned char>(line[stop]))) ++stop;
  }
  if (start == stop || stop - start > 3) return MAX_ERROR;
  int code = 0;
  for (size_t i = start; i < stop; ++i) code = code * 10 + (line[i] - '0');
  // Codes of two or three digits above MAX_ERROR are clamped, so the result always indexes
  // ERROR_TEXT.
  return code > MAX_ERROR ? MAX_ERROR : code;
}

const char* NXPSerialClass::GetErrorText(const char* text) {
  if (!text) return ERROR_TEXT[MAX_ERROR];
  char* end = nullptr;
  // Base 0 also accepts hex ("0x13") and octal ("013"), and any text after the number is ignored.
  long long value = std::strtoll(text, &end, 0);
  // Null, non-numeric, negative or out-of-range input all map to the last entry of ERROR_TEXT.
  if (end == text || value < 0 || value > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[value];
}
