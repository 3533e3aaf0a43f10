// LPC17xx ISP RAM transfers: uuencoded lines in rounds of up to
// LINES_PER_CHECKSUM lines, each round closed by a checksum that the other
// side acknowledges with OK or asks to be sent again with RESEND.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "NXPSerialClass.h"
#include "UUEncode.h"
#include "aTime.h"

namespace {
// 20 lines × 45 bytes give 900 bytes per checksum round.
constexpr uint32_t kRoundBytes = NXPSerialClass::LINES_PER_CHECKSUM * NXPSerialClass::MAX_BYTES_PER_LINE;

// An empty transfer reports 100 percent instead of dividing by zero.
double _percent(uint32_t done, uint32_t count) { return count ? 100.0 * done / count : 100.0; }
}  // namespace

aErr NXPSerialClass::writeRound(const uint8_t* data, uint32_t from, uint32_t to) {
  char line[LINE_SIZE + 1];
  // Each line carries up to 45 bytes. A round of 100 bytes is sent as lines of 45, 45 and 10
  // bytes.
  for (uint32_t pos = from; pos < to;) {
    uint32_t n = std::min(MAX_BYTES_PER_LINE, to - pos);
    UUEncode::uuencode(line, data + pos, n);
    std::strcat(line, "\r\n");
    aErr e = Send(line, echo_);
    if (e != aErrNone) return e;
    pos += n;
  }
  // The checksum covers exactly the bytes of this round and is sent as a decimal line.
  uint32_t checksum = UUEncode::sum(data + from, to - from);
  Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
  std::snprintf(line, sizeof line, "%u\r\n", checksum);
  return Send(line, echo_);
}

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data) {
  // Counts must be nonzero multiples of four; otherwise nothing is sent.
  if (count == 0 || count % 4 != 0 || !data) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "W %u %u\r\n", ramAddress, count);
  int code = 0;
  aErr e = commandCode(command, code);
  if (e != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", command, aError_GetErrorText(e));
    return e;
  }
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }

  // `resends` counts over the whole transfer, not per round. The third RESEND ends it with
  // aErrTimeout, so at most two resends succeed.
  uint32_t acked = 0, resends = 0;
  while (acked < count) {
    // For example, 2000 bytes go as rounds 0–900, 900–1800 and 1800–2000. A RESEND leaves `acked`
    // unchanged, so the same round is sent again.
    uint32_t end = std::min(count, acked + kRoundBytes);
    if ((e = writeRound(data, acked, end)) != aErrNone) return e;

    char reply[LINE_SIZE + 1];
    size_t n = 0;
    uint64_t started = aTime_GetMSTicks();
    // The checksum reply gets CHECKSUM_ATTEMPTS empty reads instead of COMMAND_ATTEMPTS, which
    // gives the chip time to check the round. A leading echoed LF is dropped by GetLine.
    e = GetLine(reply, LINE_SIZE, n, CHECKSUM_ATTEMPTS);
    Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n",
             static_cast<int>(aTime_GetMSTicks() - started));
    if (e != aErrNone) return e;
    // Only the exact lines "OK\r\n" and "RESEND\r\n" are accepted. Any other reply, including a
    // partial line, ends the transfer with aErrIO.
    if (std::strcmp(reply, "OK\r\n") == 0) {
      acked = end;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(acked),
               static_cast<int>(count), _percent(acked, count));
    } else if (std::strcmp(reply, "RESEND\r\n") == 0) {
      if (++resends >= MAX_READ_RETRY) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return aErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
      return aErrIO;
    }
  }
  return aErrNone;
}

// Receives the lines of one round into data[from, ...) and its checksum line;
// `good` tells whether every line decoded to its expected length and the
// checksum matched.
aErr NXPSerialClass::readRound(uint8_t* data, uint32_t from, uint32_t count, uint32_t& to, bool& good) {
  char line[LINE_SIZE + 1];
  size_t n = 0;
  // The last round is cut short at `count`.
  to = std::min(count, from + kRoundBytes);
  good = true;
  for (uint32_t pos = from; pos < to;) {
    uint32_t expected = std::min(MAX_BYTES_PER_LINE, to - pos);
    aErr e = GetLine(line, LINE_SIZE, n, COMMAND_ATTEMPTS);
    if (e != aErrNone) return e;
    // The CR is cut off so the decoder sees only the encoded characters.
    char* cr = std::strchr(line, '\r');
    if (cr) *cr = '\0';
    // A bad line does not stop the loop. Every line of the round is still read, so the input stays
    // in step for a RESEND.
    if (UUEncode::uudecode(data + pos, expected, line) != expected) good = false;
    pos += expected;
  }
  aErr e = GetLine(line, LINE_SIZE, n, COMMAND_ATTEMPTS);
  if (e != aErrNone) return e;
  char* end = nullptr;
  errno = 0;
  unsigned long long checksum = std::strtoull(line, &end, 10);
  // The checksum line must be all digits followed by CR or the end of the line. Overflow also
  // marks the round bad.
  if (end == line || errno == ERANGE || (*end != '\r' && *end != '\0')) good = false;
  // The sum is compared only when every line decoded to its full length.
  if (good && checksum != UUEncode::sum(data + from, to - from)) good = false;
  return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data) {
  if (count == 0 || count % 4 != 0 || !data) return aErrParam;
  char command[64];
  std::snprintf(command, sizeof command, "R %u %u\r\n", address, count);
  int code = 0;
  aErr e = commandCode(command, code);
  if (e != aErrNone) return e;
  if (code != 0) {
    Log::log(DEBUG_NXPSerial, "Read() Error response ==>[%s]\n", ERROR_TEXT[code]);
    return aErrParam;
  }

  uint32_t acked = 0, resends = 0;
  while (acked < count) {
    uint32_t to = acked;
    bool good = false;
    if ((e = readRound(data, acked, count, to, good)) != aErrNone) return e;
    // OK is sent without an echo check because its echo is read separately below, with a length
    // that depends on whether data follow.
    if (good) {
      if ((e = Send("OK\r\n", false)) != aErrNone) return e;
      // While more data follow, the echoed LF is left for the next line reader.
      if (echo_) GetEcho("OK\r\n", to < count ? 3 : 4);
      acked = to;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(acked),
               static_cast<int>(count), _percent(acked, count));
      continue;
    }
    // As in Write, the third bad round ends the transfer, so at most two resends are asked for.
    if (++resends >= MAX_READ_RETRY) {
      Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
      return aErrTimeout;
    }
    if ((e = Send("RESEND\r\n", false)) != aErrNone) return e;
    // Seven bytes are compared, leaving the echoed LF for the GetLine of the resent round to drop.
    if (echo_) GetEcho("RESEND\r\n", 7);
  }
  return aErrNone;
}
