// Chip fingerprint for recovery. An NXP LPC chip gives its device ID words
// through its serial ISP boot loader. An i.MX chip is given a live loader
// through its boot ROM's serial download protocol; the loader then comes up
// on USB as a Quorvelle device whose system entity holds the identifier.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BootRomProbe.h"
#include "Entity.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aTime.h"
#include "qvusb.h"

using Telmorix::Quorvelle::Module;
using Telmorix::Quorvelle::SystemClass;

namespace {

// The live loader is looked for every LOADER_POLL_MS, on a fresh USB device
// list each time, for at most LOADER_WAIT_MS.
constexpr unsigned LOADER_WAIT_MS = 15000;
constexpr unsigned LOADER_POLL_MS = 100;
constexpr unsigned REFRESH_NOTE_MS = 3000;
constexpr uint8_t IDENTIFIER_OPTION = 39;
constexpr unsigned IDENTIFIER_WORDS = 4;
constexpr uint32_t ADDRESS_BYTES = 4;
// The port name that selects the boot ROM's HID device instead of a UART.
const char* const HID_PORT = "USB";

// Every loader block must carry its load address, and there must be a loader
// at all: the ROM would otherwise be told to jump into RAM nobody wrote.
bool _loader_blocks_usable(UpdaterDisplayInterface& display, const std::vector<BirdBlock>& blocks) {
  if (blocks.empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "Birdfile holds no loader for the chip; nothing was sent");
    return false;
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    // The ROM takes no empty image either.
    if (blocks[i].length > ADDRESS_BYTES) continue;
    display.message(UpdaterDisplayInterface::ERROR, "Loader block %zu of %u bytes has no %s; nothing was sent",
                    i + 1, blocks[i].length, blocks[i].length < ADDRESS_BYTES ? "load address" : "image");
    return false;
  }
  return true;
}

// The start address: the entry-address block's, else the ROM loader default.
uint32_t _entry_address(const BirdFile& bird) {
  const std::vector<BirdBlock> entries = bird.FindBlocks(BirdFile::BLOCK_ENTRY_ADDRESS);
  if (!entries.empty() && entries.front().length >= ADDRESS_BYTES) return BirdFile::GetInt(entries.front().data);
  return IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
}

// The live-loader BIRD file: the one given (only with a real serial number),
// the device's latest download, or, with nothing in the store, a quiet
// download of the server's latest build. May throw std::runtime_error.
bool _load_live_loader(UpdaterDisplayInterface& display, Updater& updater, uint32_t serial,
                       const std::string& bird_file, BirdFile& loader) {
  std::unique_ptr<UpdaterStore> store = Updater::_createUpdaterStore(display, updater.store_path,
                                                                     "_get_fingerprint_imx");
  if (!store) return false;
  UpdaterStoreItem item;
  const bool known = store->FindDevice(serial, &item);
  if (!bird_file.empty()) {
    if (serial == Updater::RECOVERY_SERIAL) {
      display.message(UpdaterDisplayInterface::ERROR,
                      "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    }
    loader = BirdFile(bird_file);
    return true;
  }
  std::string name;
  if (known) {
    name = item.Settings().GetString("LATEST_DOWNLOAD", "");
  } else {
    // Muted only for the download, whichever way it ends, so the errors that
    // follow still reach the user.
    struct Muted {
      UpdaterDisplayInterface& display;
      explicit Muted(UpdaterDisplayInterface& d) : display(d) { display.mute_messages(true); }
      ~Muted() { display.mute_messages(false); }
    } muted(display);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, std::string(), false, false);
    if (build != 0) {
      name = std::to_string(build) + ".bird";
      store->FindDevice(serial, &item);
    }
  }
  loader = item.ReadBirdFile(name);
  return true;
}

// Finds the started loader on USB as soon as it is there. A USB context made
// before the loader appeared may not see it, so every look after the first
// takes a fresh one.
bool _connect_live_loader(Module& module, uint32_t serial) {
  const uint64_t start = aTime_GetMSTicks();
  uint64_t noted = start;
  for (bool first = true;; first = false) {
    const uint64_t now = aTime_GetMSTicks();
    if (now - noted >= REFRESH_NOTE_MS) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      noted = now;
    }
    if (!first) Quorvelle_libusb_exit();
    module.discoverAndConnect(linkTypeUSB, serial);
    if (module.isConnected()) return true;
    if (aTime_GetMSTicks() - start >= LOADER_WAIT_MS) return false;
    aTime_MSSleep(LOADER_POLL_MS);
  }
}

const char* const POWER_CYCLE_LPC = "Power-cycle the board with the ISP pin held low, then run the recovery again.";
const char* const POWER_CYCLE_IMX =
    "Power-cycle the board with its boot mode set to serial download, then run the recovery again.";

void _say(UpdaterDisplayInterface* display, UpdaterDisplayInterface::Level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void _say(UpdaterDisplayInterface* display, UpdaterDisplayInterface::Level level, const char* format, ...) {
  if (!display) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  display->message(level, "%s", text);
}

enum class SerialChip { Failed, Lpc, Imx };

// Names the LPC part, reading its ID (the part decides the flash a recovery may write).
void _name_lpc_part(UpdaterDisplayInterface* display, NXPSerialClass& chip, const std::string& port,
                    bool resumed) {
  long long id = 0;
  const NXPPart* part = chip.GetPartNumber(id) == aErrNone ? NXPSerialClass::FindPart(id) : nullptr;
  const char* how = resumed ? ", left in ISP mode by an earlier run" : "";
  if (part)
    _say(display, UpdaterDisplayInterface::INFO, "Found NXP %s (%u KiB flash) in ISP mode on %s%s", part->name,
         part->flashBytes / 1024, port.c_str(), how);
  else
    _say(display, UpdaterDisplayInterface::INFO, "Found an NXP LPC boot loader (part ID 0x%08llX) on %s%s",
         static_cast<unsigned long long>(id), port.c_str(), how);
}

// Identifies the chip on a serial port. An LPC boot loader gives its device
// ID here; an i.MX ROM is left with whole command frames for its loader.
SerialChip _probe_serial_port(UpdaterDisplayInterface* display, const std::string& port, uint32_t baud,
                              Fingerprint& fingerprint) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    _say(display, UpdaterDisplayInterface::ERROR, "Could not open serial port %s (%s)", port.c_str(),
         aError_GetErrorText(err));
    return SerialChip::Failed;
  }
  BootRomProbe probe = ProbeBootRom(chip);
  if (probe.kind == BootRomKind::None || probe.kind == BootRomKind::Unknown) {
    // An LPC boot loader an earlier run left at another line rate.
    uint32_t rate = 0;
    if (ConnectSynchronisedLpc(chip, port.c_str(), baud, rate) == aErrNone) {
      Log::log(DEBUG_APP, "LPC boot loader answers at %u baud\n", rate);
      probe.kind = BootRomKind::Lpc;
      probe.resumed = true;
    }
  }
  switch (probe.kind) {
    case BootRomKind::Imx:
      _say(display, UpdaterDisplayInterface::INFO, "Found an i.MX boot ROM (HAB %s) on %s",
           probe.hab == SDP::HAB_CLOSED ? "closed" : "open", port.c_str());
      return SerialChip::Imx;
    case BootRomKind::ImxBadHab:
      _say(display, UpdaterDisplayInterface::ERROR,
           "The chip on %s answered like an i.MX boot ROM, but its HAB state 0x%08X is neither 0x%08X nor "
           "0x%08X; nothing was sent to it.",
           port.c_str(), probe.hab, SDP::HAB_OPEN, SDP::HAB_CLOSED);
      _say(display, UpdaterDisplayInterface::ERROR, "Check that %s leads to the device's boot ROM.", port.c_str());
      return SerialChip::Failed;
    case BootRomKind::LpcFailed:
      Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", probe.error);
      _say(display, UpdaterDisplayInterface::ERROR, "An NXP LPC boot loader answered on %s, but synchronising failed (%s).",
           port.c_str(), aError_GetErrorText(probe.error));
      _say(display, UpdaterDisplayInterface::ERROR, "%s", POWER_CYCLE_LPC);
      return SerialChip::Failed;
    case BootRomKind::None:
    case BootRomKind::Unknown:
      Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", aErrNotReady);
      if (probe.kind == BootRomKind::None)
        _say(display, UpdaterDisplayInterface::ERROR, "No boot ROM answered on %s.", port.c_str());
      else
        _say(display, UpdaterDisplayInterface::ERROR,
             "The chip on %s answered, but neither as an NXP LPC boot loader nor as an i.MX boot ROM.",
             port.c_str());
      _say(display, UpdaterDisplayInterface::ERROR, "Check the cable and the port. %s", POWER_CYCLE_LPC);
      _say(display, UpdaterDisplayInterface::ERROR, "For an i.MX device: %s", POWER_CYCLE_IMX);
      return SerialChip::Failed;
    case BootRomKind::Lpc:
      break;
  }
  _name_lpc_part(display, chip, port, probe.resumed);
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (chip.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    _say(display, UpdaterDisplayInterface::ERROR, "The NXP LPC boot loader did not give its device serial number.");
    _say(display, UpdaterDisplayInterface::ERROR, "%s", POWER_CYCLE_LPC);
    return SerialChip::Failed;
  }
  for (unsigned i = 0; i < IDENTIFIER_WORDS; i++) fingerprint.words[i] = chip.deviceSerialNumber()[i];
  return SerialChip::Lpc;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& bird_file, uint32_t baud, bool reset) {
  // The ROM's HID device is an i.MX by its USB identity; a serial port is
  // probed, and only a chip that answered as an i.MX ROM gets its loader.
  if (port != HID_PORT) {
    const SerialChip chip = _probe_serial_port(&display, port, baud, fingerprint);
    if (chip == SerialChip::Failed) {
      chip_kind = 0;
      return false;
    }
    if (chip == SerialChip::Lpc) {
      chip_kind = CHIP_LPC;
      return true;
    }
  }
  chip_kind = CHIP_IMX;
  return _get_fingerprint_imx(display, *this, port, serial, bird_file, fingerprint, reset);
}

bool Updater::_get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
  return _probe_serial_port(nullptr, port, baud, fingerprint) == SerialChip::Lpc;
}

bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                                   uint32_t serial, const std::string& bird_file, Fingerprint& fingerprint,
                                   bool reset) {
  if (serial == 0) serial = RECOVERY_SERIAL;
  BirdFile loader;
  try {
    if (!_load_live_loader(display, updater, serial, bird_file, loader)) return false;
  } catch (const std::runtime_error& error) {
    Log::log(DEBUG_APP, "%s\n", error.what());
    return false;
  }
  aErr sent;
  {
    DisplayActivity activity(display, "Sending the live loader to the chip's boot ROM");
    sent = _transfer_recovery_loader(display, loader, port);
  }
  if (sent != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, 0);
  if (_disableNexo(module, display) != aErrNone) return false;
  bool appeared;
  {
    DisplayActivity activity(display, "Waiting for the live loader to appear on USB");
    appeared = _connect_live_loader(module, serial);
  }
  if (!appeared) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    display.message(UpdaterDisplayInterface::ERROR, "The live loader was started but did not appear on USB as %08X within %u s.",
                    serial, LOADER_WAIT_MS / 1000);
    display.message(UpdaterDisplayInterface::ERROR, "%s", POWER_CYCLE_IMX);
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  // Subindex 0 holds the last word.
  for (unsigned j = 0; j < IDENTIFIER_WORDS; j++) {
    uint32_t word = 0;
    if (system.getUEI32(IDENTIFIER_OPTION, static_cast<uint8_t>(j), &word) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", static_cast<int>(j));
      return false;
    }
    fingerprint.words[IDENTIFIER_WORDS - 1 - j] = word;
  }
  if (reset) system.reset();
  return true;
}

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& bird,
                                        const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  // Refused before the ROM hears anything.
  if (!_loader_blocks_usable(display, blocks)) return aErrParam;

  std::unique_ptr<SDPLoader_Interface> transport;
  if (port == HID_PORT)
    transport.reset(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
  else
    transport.reset(new Serial_SDPLoader(port.c_str()));
  SDPLoader rom;
  rom.setLoader(std::move(transport));
  const bool hid = port == HID_PORT;
  const std::string where = hid ? "its USB HID device" : port;
  if (rom.init() != 0) {
    if (hid)
      display.message(UpdaterDisplayInterface::ERROR, "Could not open the i.MX boot ROM's USB HID device (%04X:%04X).",
                      IMX1050::VID, IMX1050::PID);
    else
      display.message(UpdaterDisplayInterface::ERROR, "Could not open serial port %s", port.c_str());
    return aErrNotReady;
  }

  for (size_t i = 0; i < blocks.size(); i++) {
    const BirdBlock& block = blocks[i];
    const uint32_t address = BirdFile::GetInt(block.data);
    const std::vector<uint8_t> image(block.data + ADDRESS_BYTES, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(i), image.size(),
             static_cast<int>(address));
    const int result = rom.writeLoader(image, address);
    if (result == 0) continue;
    if (result == SDPLoader::NO_ANSWER) {
      display.message(UpdaterDisplayInterface::ERROR, "The i.MX boot ROM did not answer on %s.", where.c_str());
      display.message(UpdaterDisplayInterface::ERROR, "%s", POWER_CYCLE_IMX);
    } else if (result == SDPLoader::BAD_HAB) {
      display.message(UpdaterDisplayInterface::ERROR,
                      "The chip on %s answered, but its HAB state 0x%08X is neither 0x%08X nor 0x%08X: it is not an "
                      "i.MX boot ROM; nothing was written.",
                      where.c_str(), rom.habState(), SDP::HAB_OPEN, SDP::HAB_CLOSED);
    } else {
      display.message(UpdaterDisplayInterface::ERROR,
                      "The i.MX boot ROM did not take loader block %zu (%u bytes at 0x%08X).", i + 1,
                      static_cast<unsigned>(image.size()), address);
      display.message(UpdaterDisplayInterface::ERROR, "%s", POWER_CYCLE_IMX);
    }
    return aErrConnection;
  }
  const uint32_t entry = _entry_address(bird);
  if (rom.startLoader(entry) != 0) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "The i.MX boot ROM refused to start the loader at 0x%08X: there is no image vector table there.",
                    entry);
    display.message(UpdaterDisplayInterface::ERROR, "The live loader image does not suit this chip; nothing was started.");
    return aErrConnection;
  }
  return aErrNone;
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                  fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}
