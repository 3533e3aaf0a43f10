#pragma once
// Finds out which boot ROM answers on a serial port: an NXP LPC17xx ISP boot
// loader (fresh from reset, or left synchronised by an earlier run) or the
// serial downloader of an i.MX RT1050, each addressed only as its own
// published protocol allows.
#include <cstdint>

#include "NXPSerialClass.h"

enum class BootRomKind {
  None,       // nothing answered
  Lpc,        // an LPC ISP boot loader, synchronised and ready for commands
  LpcFailed,  // an LPC boot loader answered "?" but the handshake failed
  Imx,        // an i.MX serial downloader with a valid HAB state
  ImxBadHab,  // a full i.MX status answer whose HAB state is neither valid value
  Unknown,    // bytes came back that neither protocol explains
};

struct BootRomProbe {
  BootRomKind kind = BootRomKind::None;
  bool resumed = false;  // Lpc: found already synchronised (no "?" handshake)
  uint32_t hab = 0;      // Imx, ImxBadHab: the HAB state word
  aErr error = aErrNone; // LpcFailed: the handshake's error
};

// Probes the chip on the port `lpc` is connected to (at the probe rate).
//   1. "?": a fresh LPC answers "Synchronized" and the handshake is finished.
//   2. Nothing came back: an i.MX ROM now holds one byte of a 16-byte command
//      frame. Fifteen zero bytes complete that frame (an unknown command, whose
//      answer, if any, is dropped); then the ERROR_STATUS command must be
//      answered with a HAB state word and a status word.
//   3. Still nothing, or an echo: ESC and "A 1" find an LPC boot loader that an
//      earlier run left synchronised.
// The i.MX check comes before anything an i.MX ROM could not frame, and an
// LPC boot loader reads the zero bytes and the status frame as the start of a
// command line that ESC then aborts.
BootRomProbe ProbeBootRom(NXPSerialClass& lpc);

// Connects `lpc` to the port and finds an LPC boot loader that is already
// synchronised: at `first`, then at the other rates its B command offers (an
// earlier run may have switched it). aErrNone with the rate it answered at.
aErr ConnectSynchronisedLpc(NXPSerialClass& lpc, const char* port, uint32_t first, uint32_t& rate);
