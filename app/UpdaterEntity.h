#pragma once
// The host side of a device loader's upgrade conversation on command 0x5F:
// a loader image is sent into RAM and started, then the application image is
// streamed to the running loader in chunks of the device's block size, each
// chunk checked with a byte sum and committed, and the device rebooted.
#include <cstdint>

#include "Entity.h"
#include "UpdaterDisplayInterface.h"

class UpdaterEntity : public Telmorix::Quorvelle::EntityClass {
 public:
  static constexpr uint8_t cmdUPGRADE = 95;
  enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
  };
  // Image bytes per DATA packet: the packet's 28 data bytes less command and value.
  static constexpr unsigned DATA_BYTES_PER_PACKET = 26;
  // A device that keeps answering DATA with the wrong count is given up on.
  static constexpr unsigned MAX_DATA_RESENDS = 5;
  static constexpr unsigned RECONNECT_ATTEMPTS = 5;
  static constexpr unsigned REBOOT_POLL_MS = 250;
  static constexpr unsigned REBOOT_CHECK_MS = 2;
  // How long LoaderReboot waits for a direct link to drop before going on.
  static constexpr unsigned DEFAULT_REBOOT_WAIT_MS = 10000;
  // Blocks begin with their 4-byte load address.
  static constexpr unsigned ADDRESS_BYTES = 4;

  UpdaterEntity();

  void init(Telmorix::Quorvelle::Module* module, unsigned char index, bool validate, bool indirect);

  aErr LoaderInit();
  aErr TransferPrepare(const unsigned char* block, unsigned length, unsigned char flags,
                       unsigned short& block_size);
  aErr LoaderTransfer(const unsigned char* block, unsigned length);
  aErr LoaderStart();
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();
  aErr FirmwareTransfer(const unsigned char* block, unsigned length, unsigned short block_size,
                        UpdaterDisplayInterface& display);
  aErr FirmwareWrite(unsigned count);
  aErr LoaderReboot(UpdaterDisplayInterface& display);

  aErr _reconnect(unsigned delay_ms);
  aErr _block_transfer(const unsigned char* data, unsigned length, unsigned& packets);
  aErr _block_transfer_uei_helper(const unsigned char* data, unsigned length, unsigned& packets,
                                  unsigned& sum);

  bool usesUEIData() const { return uei_data; }
  // After LoaderStart: whether the device showed that its loader started. It
  // answered the start request, or it left its link on its own while the
  // answer was awaited (a device that re-enumerates into its loader may take
  // the answer with it). False when the request went unanswered on a link
  // that stayed up: the loader never started.
  bool loaderStartSeen() const { return loader_start_seen; }
  // Upper bound of LoaderReboot's wait for the link to drop.
  void setRebootWait(unsigned ms) { reboot_wait_ms = ms; }

 private:
  // Sends 5F value followed by length bytes.
  aErr sendRequest(uint8_t value, const uint8_t* data, uint8_t length);
  // Waits for a reply beginning 5F match; reply needs 28 bytes, zeroed first.
  aErr awaitReply(uint8_t match, uint8_t* reply, uint8_t* length);

  Telmorix::Quorvelle::Module* module = nullptr;
  bool validate = true;
  bool indirect = false;
  bool uei_data = false;
  bool loader_start_seen = false;
  unsigned reboot_wait_ms = DEFAULT_REBOOT_WAIT_MS;
};
