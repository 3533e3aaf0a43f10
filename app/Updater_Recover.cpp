// Recovery of a device whose firmware no longer starts: the chip is
// identified by its fingerprint, the server names the device and its
// recovery build, and the build goes into the chip through its boot ROM (LPC:
// straight into flash) or through the live loader the fingerprint step
// started (i.MX: the ordinary firmware phase over USB).
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BootRomProbe.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "aTime.h"
#include "qvusb.h"

using Telmorix::Quorvelle::Module;

namespace {

// The chip is always probed at this rate; the user's rate is for the transfer.
constexpr uint32_t PROBE_BAUD = 115200;
// The running live loader is looked for every LOADER_POLL_MS for at most LOADER_WAIT_MS.
constexpr unsigned LOADER_WAIT_MS = 15000;
constexpr unsigned LOADER_POLL_MS = 100;
constexpr uint32_t ADDRESS_BYTES = 4;
constexpr uint32_t CHUNK_BYTES = 4096;
constexpr uint32_t FIRST_SECTOR = 0;
constexpr uint32_t FLASH_END = 0x80000;
// The sector that holds the vector table: the boot code runs the user code
// instead of entering ISP once its checksum is valid, so it is written last.
constexpr uint32_t VECTOR_SECTOR = 0;
const char* const POWER_CYCLE_LPC = "Power-cycle the board with the ISP pin held low, then run the recovery again.";
constexpr uint32_t FLASH_PAGE = 256;
// Image length of the block that ends an LPC recovery image; it is not written.
constexpr uint32_t END_MARK_BYTES = 4;
constexpr uint8_t ERASED = 0xFF;
// What the live line shows while the flash is written.
const char* const WRITING_LABEL = "Writing flash";

uint32_t _image_length(const BirdBlock& block) { return block.length - ADDRESS_BYTES; }

// One flash write through the RAM buffer: where, and the image bytes.
struct Chunk {
  uint32_t address;
  const uint8_t* bytes;
  uint32_t count;
};

// The end of the flash a block's copies reach (the last copy is rounded up).
uint64_t _copy_end(const BirdBlock& block) {
  const uint32_t length = _image_length(block);
  const uint32_t tail = length % 4096;
  return static_cast<uint64_t>(block.address) + length - tail + (tail ? NXPSerialClass::CopyLength(tail) : 0);
}

// The blocks an LPC recovery writes: those before the end mark.
size_t _blocks_written(const std::vector<BirdBlock>& blocks) {
  size_t n = 0;
  while (n < blocks.size() && _image_length(blocks[n]) != END_MARK_BYTES) n++;
  return n;
}

// Checked before the chip is touched, since the recovery erases the whole
// flash first: every block carries its address, and every block written
// starts on a flash page and fits the flash with its last copy.
bool _lpc_blocks_usable(UpdaterDisplayInterface& display, const std::vector<BirdBlock>& blocks) {
  for (size_t i = 0; i < blocks.size(); i++) {
    if (blocks[i].length >= ADDRESS_BYTES) continue;
    display.message(UpdaterDisplayInterface::ERROR,
                    "Firmware block %zu of %u bytes has no load address; nothing was sent", i + 1, blocks[i].length);
    return false;
  }
  const size_t written = _blocks_written(blocks);
  if (written == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Recovery image holds no firmware; nothing was sent");
    return false;
  }
  for (size_t i = 0; i < written; i++) {
    const uint32_t address = blocks[i].address;
    const uint32_t length = _image_length(blocks[i]);
    if (address % FLASH_PAGE == 0 && _copy_end(blocks[i]) <= FLASH_END) continue;
    display.message(UpdaterDisplayInterface::ERROR,
                    "Firmware block %zu at 0x%08X (%u bytes) does not fit the chip's flash; nothing was sent",
                    i + 1, address, length);
    return false;
  }
  return true;
}

// One chunk through the RAM buffer into flash. The copy moves whole pages, so
// the chunk is padded with erased bytes: flash past the image stays erased.
bool _write_chunk(NXPSerialClass& chip, uint32_t address, const uint8_t* bytes, uint32_t count) {
  const uint32_t copy = NXPSerialClass::CopyLength(count);
  std::vector<uint8_t> staged(copy, ERASED);
  std::copy(bytes, bytes + count, staged.begin());
  Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(count), address);
  Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(copy),
           NXPSerialClass::WRITE_ADDRESS);
  if (chip.Write(NXPSerialClass::WRITE_ADDRESS, copy, staged.data()) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    return false;
  }
  const uint32_t first = NXPSerialClass::SectorFromAddress(address);
  const uint32_t last = NXPSerialClass::SectorFromAddress(address + copy - 1);
  Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
           static_cast<int>(last));
  if (chip.Prepare(first, last) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Prepare failed\n");
    return false;
  }
  Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
           NXPSerialClass::WRITE_ADDRESS, address);
  if (chip.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
    Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    return false;
  }
  return true;
}

// The protocol detail is in the debug log; the user is told what failed and
// what to do.
bool _lpc_failed(UpdaterDisplayInterface& display, const char* what) {
  display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
  display.message(UpdaterDisplayInterface::ERROR, "The NXP LPC boot loader failed to %s.", what);
  display.message(UpdaterDisplayInterface::ERROR,
                  "The vector table is written last, so the chip stays in ISP mode: run the recovery again. If the "
                  "chip does not answer: %s",
                  POWER_CYCLE_LPC);
  return false;
}

// Writes a block's chunks; those in the vector table's sector are kept in
// `deferred` for the end of the whole transfer.
bool _write_block(UpdaterDisplayInterface& display, NXPSerialClass& chip, const BirdBlock& block,
                  std::vector<Chunk>& deferred) {
  const uint8_t* image = block.data + ADDRESS_BYTES;
  const uint32_t length = _image_length(block);
  uint32_t address = block.address;
  Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
           address);
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t count = std::min(CHUNK_BYTES, length - offset);
    if (NXPSerialClass::SectorFromAddress(address) == VECTOR_SECTOR) {
      Log::log(DEBUG_Updater, "\t %d bytes to address 0x%08X wait for the end (vector table)\n",
               static_cast<int>(count), address);
      deferred.push_back({address, image + offset, count});
    } else if (!_write_chunk(chip, address, image + offset, count)) {
      return false;
    }
    address += count;
    offset += count;
    display.update_transfer(offset, length, WRITING_LABEL);
  }
  return true;
}

// Reads the part ID and checks that the image fits its flash; nothing is
// erased before this. The part's sector count comes back in `sectors`.
bool _check_part(UpdaterDisplayInterface& display, NXPSerialClass& chip, const std::vector<BirdBlock>& blocks,
                 size_t written, uint32_t& sectors) {
  long long id = 0;
  if (chip.GetPartNumber(id) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "The NXP LPC boot loader did not give its part ID; nothing was erased.");
    display.message(UpdaterDisplayInterface::ERROR, "%s", POWER_CYCLE_LPC);
    return false;
  }
  const NXPPart* part = NXPSerialClass::FindPart(id);
  if (!part) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "The chip reports LPC part ID 0x%08llX, whose flash this updater does not know; nothing was erased.",
                    static_cast<unsigned long long>(id));
    return false;
  }
  for (size_t i = 0; i < written; i++) {
    if (_copy_end(blocks[i]) <= part->flashBytes) continue;
    const uint32_t last = NXPSerialClass::SectorFromAddress(static_cast<uint32_t>(_copy_end(blocks[i]) - 1));
    display.message(UpdaterDisplayInterface::ERROR,
                    "Firmware block %zu at 0x%08X (%u bytes) needs flash up to sector %u, but the %s has %u KiB "
                    "(sectors 0 to %u); nothing was erased.",
                    i + 1, blocks[i].address, _image_length(blocks[i]), last, part->name, part->flashBytes / 1024,
                    part->sectors - 1);
    display.message(UpdaterDisplayInterface::ERROR, "This recovery image is not for this chip.");
    return false;
  }
  Log::log(DEBUG_Updater, "Part %s: %u KiB flash, %u sectors\n", part->name, part->flashBytes / 1024, part->sectors);
  sectors = part->sectors;
  return true;
}

// Connects at the rate the boot loader is at (the probe left it synchronised)
// and switches it to the rate asked for: B changes its rate after the answer,
// so the port is opened again at the new rate.
bool _connect_at(UpdaterDisplayInterface& display, NXPSerialClass& chip, const std::string& port, uint32_t baud) {
  uint32_t rate = 0;
  if (ConnectSynchronisedLpc(chip, port.c_str(), PROBE_BAUD, rate) != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    return false;
  }
  const uint32_t wanted = NXPSerialClass::OfferedRate(baud);
  if (wanted == rate) return true;
  Log::log(DEBUG_Updater, "Switching the line from %u to %u baud\n", rate, wanted);
  if (chip.SetBaudRate(wanted) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "The NXP LPC boot loader refused the line rate %u baud.", wanted);
    return false;
  }
  if (chip.Connect(port.c_str(), wanted) != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    return false;
  }
  return true;
}

// Unlocks, prepares and erases sectors 0 to last_sector: the whole flash.
bool _erase_flash(UpdaterDisplayInterface& display, NXPSerialClass& chip, uint32_t last_sector) {
  DisplayActivity activity(display, "Erasing the chip's flash");
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if (chip.Unlock() != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    return _lpc_failed(display, "unlock its flash commands");
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if (chip.Prepare(FIRST_SECTOR, last_sector) != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    return _lpc_failed(display, "prepare the flash");
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if (chip.Erase(FIRST_SECTOR, last_sector) != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    return _lpc_failed(display, "erase the flash");
  }
  return true;
}

}  // namespace

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& bird_file, bool /*override*/) {
  const uint64_t started = aTime_GetMSTicks();
  Fingerprint fingerprint;
  bool identified;
  {
    DisplayActivity activity(display, "Reading the chip's fingerprint");
    identified = Get_Fingerprint(fingerprint, port, serial, bird_file, PROBE_BAUD, false);
  }
  if (!identified) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not get Device Identifier");
    return false;
  }
  uint32_t recovery_build = 0;
  if (bird_file.empty()) {
    bool named;
    {
      DisplayActivity activity(display, "Asking the update server for the recovery build");
      named = UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, recovery_build, server_url);
    }
    if (!named) {
      display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve recovery information from Telmorix server");
      _hint_unreachable_server(display, server_url);
      return false;
    }
    if (build != 0) recovery_build = build;
  }
  BirdFile file;
  try {
    file = load_bird("Recovering", bird_file, serial, recovery_build, true);
  } catch (const std::runtime_error&) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
    return false;
  }
  // A recovery image is made for one chip and never personalised.
  if (file.HasSerialOffsets()) {
    display.message(UpdaterDisplayInterface::ERROR, "Updater does not support offline recovery");
    return false;
  }
  bool recovered = false;
  if (chip_kind == CHIP_IMX) {
    recovered = _recover_firmware_imx(display, file, serial, uei_bytes_load);
  } else {
    file.DecodeFirmwareBlocks(fingerprint.words);
    recovered = _recover_firmware_lpc(display, file, port, baud, fingerprint);
  }
  display.message(UpdaterDisplayInterface::INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return recovered;
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& bird, uint32_t serial,
                                    bool uei_bytes) {
  for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    if (block.length >= ADDRESS_BYTES) continue;
    display.message(UpdaterDisplayInterface::ERROR,
                    "Firmware block of %u bytes has no load address; nothing was sent", block.length);
    return false;
  }
  Module module(0, 0);
  if (_disableNexo(module, display) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    return false;
  }
  // The loader answers under the default serial number unless it was started
  // from the device's own image. Serial 0 would take any device on the bus.
  const bool own_serial = serial != 0 && serial != RECOVERY_SERIAL;
  const uint64_t start = aTime_GetMSTicks();
  {
    DisplayActivity activity(display, "Waiting for the live loader to appear on USB");
    for (bool first = true;; first = false) {
      if (!first) Quorvelle_libusb_exit();  // a fresh device list each look
      module.discoverAndConnect(linkTypeUSB, RECOVERY_SERIAL);
      if (!module.isConnected() && own_serial) module.discoverAndConnect(linkTypeUSB, serial);
      if (module.isConnected() || aTime_GetMSTicks() - start >= LOADER_WAIT_MS) break;
      aTime_MSSleep(LOADER_POLL_MS);
    }
  }
  if (!module.isConnected()) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not connect to device");
    return false;
  }
  if (_transfer_firmware(display, module, bird, false, uei_bytes) != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& bird, const std::string& port,
                                    uint32_t baud, const Fingerprint& /*fingerprint*/) {
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  if (!_lpc_blocks_usable(display, blocks)) return false;
  const size_t written = _blocks_written(blocks);

  NXPSerialClass chip;
  uint32_t sectors = 0;
  {
    DisplayActivity activity(display, "Connecting to the chip's boot loader");
    if (!_connect_at(display, chip, port, baud)) return _lpc_failed(display, "answer at the line rate");
    if (!_check_part(display, chip, blocks, written, sectors)) return false;
  }
  if (!_erase_flash(display, chip, sectors - 1)) return false;

  chip.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.Path().c_str());
  // The last block of a recovery image is its end mark.
  const int shown = static_cast<int>(blocks.size()) - 1;
  int total = 0;
  std::vector<Chunk> deferred;
  for (size_t i = 0; i < written; i++) {
    const int length = static_cast<int>(_image_length(blocks[i]));
    display.message(UpdaterDisplayInterface::INFO, "Transferring firmware block %d of %d, %d bytes",
                    static_cast<int>(i + 1), shown, length);
    display.display_progress(true);
    const bool ok = _write_block(display, chip, blocks[i], deferred);
    display.display_progress(false);
    if (!ok) return _lpc_failed(display, "write the flash");
    total += length;
  }
  // Only now may the vector table become valid.
  {
    DisplayActivity activity(display, "Writing the vector table's sector");
    for (const Chunk& chunk : deferred)
      if (!_write_chunk(chip, chunk.address, chunk.bytes, chunk.count)) return _lpc_failed(display, "write the flash");
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", shown, total);

  const aErr err = chip.SetEcho(true);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                    static_cast<int>(err), aError_GetErrorText(err));
    return false;
  }
  display.message(UpdaterDisplayInterface::INFO, "Rebooting Device");
  chip.ExecuteFrom(0);
  return true;
}
