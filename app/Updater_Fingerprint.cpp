// Chip fingerprint for recovery. An NXP LPC chip gives its device ID words
// through its serial ISP boot loader. An i.MX chip is given a live loader
// through its boot ROM's serial download protocol; the loader then comes up
// on USB as a Quorvelle device whose system entity holds the identifier.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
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

constexpr unsigned LOADER_ATTEMPTS = 15;
constexpr unsigned LOADER_PAUSE_MS = 1000;
constexpr unsigned USB_REFRESH_EVERY = 3;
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

// Finds the started loader on USB, refreshing the USB context now and then
// because a context made before the loader appeared does not see it.
bool _connect_live_loader(Module& module, uint32_t serial) {
  for (unsigned attempt = 1; attempt <= LOADER_ATTEMPTS; attempt++) {
    if (attempt % USB_REFRESH_EVERY == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Quorvelle_libusb_exit();
    }
    module.discoverAndConnect(linkTypeUSB, serial);
    if (module.isConnected()) return true;
    if (attempt < LOADER_ATTEMPTS) aTime_MSSleep(LOADER_PAUSE_MS);
  }
  return false;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& bird_file, uint32_t baud, bool reset) {
  if (_get_fingerprint_lpc(port, baud, fingerprint)) {
    chip_kind = CHIP_LPC;
    return true;
  }
  chip_kind = CHIP_IMX;
  return _get_fingerprint_imx(display, *this, port, serial, bird_file, fingerprint, reset);
}

bool Updater::_get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = chip.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (chip.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  for (unsigned i = 0; i < IDENTIFIER_WORDS; i++) fingerprint.words[i] = chip.deviceSerialNumber()[i];
  return true;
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
  if (_transfer_recovery_loader(display, loader, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, 0);
  if (_disableNexo(module, display) != aErrNone) return false;
  if (!_connect_live_loader(module, serial)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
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
  if (rom.init() != 0) return aErrNotReady;

  for (size_t i = 0; i < blocks.size(); i++) {
    const BirdBlock& block = blocks[i];
    const uint32_t address = BirdFile::GetInt(block.data);
    const std::vector<uint8_t> image(block.data + ADDRESS_BYTES, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", static_cast<int>(i), image.size(),
             static_cast<int>(address));
    if (rom.writeLoader(image, address) != 0) return aErrConnection;
  }
  rom.startLoader(_entry_address(bird));
  return aErrNone;
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                  fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}
