#include "BootRomProbe.h"

#include <cstring>

#include "Log.h"
#include "SDPLoader.h"

namespace {

constexpr size_t kFrame = 16;
constexpr size_t kStatusReply = 8;   // HAB word and status word
constexpr uint32_t kAnswerMs = 100;  // the ROMs answer within a few ms

uint32_t _le32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// Step 2; true when the answer settles what the chip is.
bool _probe_imx(NXPSerialClass& lpc, BootRomProbe& probe, bool& heard) {
  uint8_t buffer[256];
  const uint8_t filler[kFrame - 1] = {};
  if (lpc.WriteRaw(filler, sizeof filler) != aErrNone) return false;
  heard |= lpc.ReadRaw(buffer, sizeof buffer, kAnswerMs) > 0;

  const std::vector<uint8_t> status = SDP::commandPacket(SDP::ERROR_STATUS, 0, 0, 0);
  if (lpc.WriteRaw(status.data() + 1, kFrame) != aErrNone) return false;  // no report ID on a UART
  const size_t n = lpc.ReadRaw(buffer, kStatusReply, kAnswerMs + WAIT_TIME_MS(kFrame + kStatusReply, lpc.baud()));
  Log::log(DEBUG_APP, "i.MX status answer: %d bytes\n", static_cast<int>(n));
  if (n == 0) return false;
  heard = true;
  if (n < kStatusReply) return false;
  probe.hab = _le32(buffer);
  probe.kind = SDP::IsHabState(probe.hab) ? BootRomKind::Imx : BootRomKind::ImxBadHab;
  return true;
}

}  // namespace

BootRomProbe ProbeBootRom(NXPSerialClass& lpc) {
  BootRomProbe probe;
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  const aErr sync = lpc.Sync();
  const char* reply = lpc.syncReply();
  if (sync == aErrNone) {
    probe.kind = BootRomKind::Lpc;
    return probe;
  }
  if (std::strncmp(reply, "Synchronized", 12) == 0) {
    probe.kind = BootRomKind::LpcFailed;
    probe.error = sync;
    return probe;
  }
  bool heard = reply[0] != '\0';
  // An i.MX ROM never speaks before a whole command frame; any answer to "?"
  // is the echo of a synchronised LPC boot loader (or noise).
  if (!heard && _probe_imx(lpc, probe, heard)) return probe;
  const aErr resumed = lpc.Resume();
  heard |= resumed == aErrIO;
  if (resumed == aErrNone) {
    Log::log(DEBUG_APP, "LPC boot loader was already synchronised\n");
    probe.kind = BootRomKind::Lpc;
    probe.resumed = true;
    return probe;
  }
  probe.kind = heard ? BootRomKind::Unknown : BootRomKind::None;
  return probe;
}

aErr ConnectSynchronisedLpc(NXPSerialClass& lpc, const char* port, uint32_t first, uint32_t& rate) {
  const uint32_t rates[] = {NXPSerialClass::OfferedRate(first), 115200, 57600, 38400, 19200, 9600, 230400};
  aErr e = aErrNotReady;
  for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
    if (i > 0 && rates[i] == rates[0]) continue;
    if ((e = lpc.Connect(port, rates[i])) != aErrNone) return e;
    if ((e = lpc.Resume()) == aErrNone) {
      rate = rates[i];
      return aErrNone;
    }
  }
  return e;
}
