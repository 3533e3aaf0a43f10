// Upgrade conversation on command 0x5F: requests are raw packets 5F value
// ..., replies are recognised by their first two bytes. Every wait is the
// link's reply time-out; every retry here is bounded.
#include "UpdaterEntity.h"

#include <cstring>

#include "Log.h"
#include "Module.h"
#include "aTime.h"
#include "aUEI.h"

using Telmorix::Quorvelle::Module;
using Telmorix::Quorvelle::SystemClass;

namespace {

// Size of every reply buffer and of the request payload in sendRequest, so a request carries at
// most 27 data bytes after its value byte.
constexpr unsigned REPLY_CAPACITY = 28;
constexpr unsigned INIT_REPLY_LENGTH = 6;    // 5F 00 and the 4-byte load base
// Byte 2 (S) is the loader's status; the code treats any value but 0 as a refusal.
constexpr unsigned STATUS_REPLY_LENGTH = 3;  // 5F 07 S
constexpr unsigned PREPARE_REPLY_LENGTH = 5; // 5F 07 S B B
constexpr unsigned SUM_REPLY_LENGTH = 7;     // 5F 07 S K K K K
// The top bit of the protocol features word; CheckPooledPacketsSupport enables pooled packets on
// the link only when it is set.
constexpr uint32_t POOLED_PACKETS_FEATURE = 0x80000000u;
const char* const VERIFY_LABEL = "Verifying Update";

// A block starts with ADDRESS_BYTES of load address, decoded with the aUEI integer layout.
uint32_t _address_of(const unsigned char* block) { return aUEI_RetrieveInt(block); }

// Adds onto the running sum passed in, so a block's sum builds up packet by packet; it wraps
// modulo 2^32. For example, bytes 01 FF added to 0 give 0x100.
uint32_t _byte_sum(const unsigned char* data, unsigned length, uint32_t sum) {
  for (unsigned i = 0; i < length; i++) sum += data[i];
  return sum;
}

}  // namespace

UpdaterEntity::UpdaterEntity() = default;

// uei_data is cleared so that a reused entity sends data packet by packet until
// CheckUEIDataSupport succeeds again.
void UpdaterEntity::init(Module* module_, unsigned char index, bool validate_, bool indirect_) {
  module = module_;
  validate = validate_;
  indirect = indirect_;
  uei_data = false;
  EntityClass::init(module_, cmdUPGRADE, index);
}

// The value byte goes first, so the packet is one byte longer than data; TransferPrepare's 5 data
// bytes make a 6-byte packet.
aErr UpdaterEntity::sendRequest(uint8_t value, const uint8_t* data, uint8_t length) {
  uint8_t payload[REPLY_CAPACITY];
  payload[0] = value;
  if (length > 0) std::memcpy(payload + 1, data, length);
  return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), payload);
}

// Only a packet starting with cmdUPGRADE and match is taken. The buffer is zeroed first, so bytes
// past a short reply read as 0; callers then use *length as the number of bytes received.
aErr UpdaterEntity::awaitReply(uint8_t match, uint8_t* reply, uint8_t* length) {
  const uint8_t pattern[2] = {cmdUPGRADE, match};
  std::memset(reply, 0, REPLY_CAPACITY);
  *length = sizeof pattern;
  return receivePacket(pattern, length, reply);
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  aErr err = sendRequest(val_UPGRADE_INIT, nullptr, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t reply[REPLY_CAPACITY];
  uint8_t length = 0;
  err = awaitReply(val_UPGRADE_INIT, reply, &length);
  if (err != aErrNone) return err;
  if (length < INIT_REPLY_LENGTH) return aErrPacket;
  // The load base is decoded from bytes 2 to 5 but only logged.
  const uint32_t base = aUEI_RetrieveInt(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const unsigned char* block, unsigned length, unsigned char flags,
                                    unsigned short& block_size) {
  // A block must at least carry its load address; nothing is sent otherwise.
  if (block == nullptr || length < ADDRESS_BYTES) return aErrSize;
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
           block_size);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
           block[0], block[1], block[2], block[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(_address_of(block)));
  // Sends flags and the block's 4 address bytes; the block's data goes later through
  // FirmwareTransfer.
  const uint8_t request[5] = {flags, block[0], block[1], block[2], block[3]};
  aErr err = sendRequest(val_UPGRADE_PREPARE, request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t reply[REPLY_CAPACITY];
  uint8_t got = 0;
  err = awaitReply(val_UPGRADE_STATUS, reply, &got);
  if (err != aErrNone) return err;
  // The status is checked before the length, so a 3-byte refusal gives aErrInvalidOption while a
  // 3-byte success without a block size gives aErrPacket.
  if (got < STATUS_REPLY_LENGTH || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  if (got < PREPARE_REPLY_LENGTH) return aErrPacket;
  // block_size is an output here; its value on entry is only logged.
  block_size = aUEI_RetrieveShort(reply + 3);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", block_size);
  return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const unsigned char* block, unsigned length) {
  if (block == nullptr || length < ADDRESS_BYTES) return aErrSize;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", _address_of(block),
           static_cast<int>(length - ADDRESS_BYTES));
  unsigned packets = 0;
  // The address bytes are stripped and the rest goes as one block; the packet count is not kept.
  return _block_transfer(block + ADDRESS_BYTES, length - ADDRESS_BYTES, packets);
}

// With uei_data the whole block goes in one UEI set; otherwise it is split into packets that each
// wait for an acknowledgement echoing their length. The sum of accepted bytes is then compared
// with the device's sum when validate is set.
aErr UpdaterEntity::_block_transfer(const unsigned char* data, unsigned length, unsigned& packets) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  unsigned sum = 0;
  unsigned sent = 0;
  aErr err = aErrNone;
  if (uei_data) {
    err = _block_transfer_uei_helper(data, length, packets, sum);
    if (err != aErrNone) return err;
    sent = length;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  } else {
    unsigned mismatches = 0;
    while (sent < length && err == aErrNone) {
      // The last packet takes what is left; were DATA_BYTES_PER_PACKET 24, a 50-byte block would
      // go as 24, 24 and 2.
      const unsigned n = length - sent < DATA_BYTES_PER_PACKET ? length - sent : DATA_BYTES_PER_PACKET;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
               static_cast<int>(n));
      err = sendRequest(val_UPGRADE_DATA, data + sent, static_cast<uint8_t>(n));
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      uint8_t reply[REPLY_CAPACITY];
      uint8_t got = 0;
      // A missing acknowledgement ends the block with aErrPacket; nothing is resent.
      if (awaitReply(val_UPGRADE_DATA, reply, &got) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = aErrPacket;
        break;
      }
      // sent does not advance, so the same chunk is sent again. The counter resets on every
      // accepted packet, so the limit applies to consecutive refusals; once it is exceeded, err
      // ends the loop.
      if (reply[2] != n) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2],
                 static_cast<int>(n));
        // The same bytes go again, but not for ever.
        if (++mismatches > MAX_DATA_RESENDS) {
          Log::log(0, "\nNETWORK: Device kept refusing upgrade data after %u resends.\n", MAX_DATA_RESENDS);
          err = aErrPacket;
        }
        continue;
      }
      mismatches = 0;
      // Only accepted chunks are summed, so a chunk that is resent counts once.
      sum = _byte_sum(data + sent, n, sum);
      sent += n;
      packets++;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(n),
               static_cast<int>(length - sent), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(sent),
           static_cast<int>(length));
  // Without validate, no sum is asked for and the block counts as delivered.
  if (err != aErrNone || !validate) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  sendRequest(val_UPGRADE_SUM, nullptr, 0);  // a lost request shows as a missing reply
  uint8_t reply[REPLY_CAPACITY];
  uint8_t got = 0;
  // The reply must be 5F 07 S followed by four sum bytes; anything shorter counts as no reply.
  if (awaitReply(val_UPGRADE_STATUS, reply, &got) != aErrNone || got < SUM_REPLY_LENGTH) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  const uint8_t status = reply[2];
  const uint32_t device_sum = aUEI_RetrieveInt(reply + 3);
  // Success needs both a zero status and the same sum; a status error or a different sum gives
  // aErrInvalidOption.
  if (status == 0 && device_sum == sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
             device_sum, static_cast<int>(packets));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, device_sum);
  return aErrInvalidOption;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const unsigned char* data, unsigned length, unsigned& packets,
                                               unsigned& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  // The whole block goes as one byte-array UEI set, so the local sum covers all of it and packets
  // becomes 1.
  uei record{};
  record.type = ueiTypeBytes;
  record.value.bufPtr = const_cast<uint8_t*>(data);  // only read by the sender
  record.length = length;
  aErr err = setUEI(val_UPGRADE_DATA_UEI, &record);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  sum = _byte_sum(data, length, sum);
  packets = 1;
  return aErrNone;
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  aErr err = sendRequest(val_UPGRADE_LOAD, nullptr, 0);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t reply[REPLY_CAPACITY];
  uint8_t got = 0;
  // loader_start_seen tells whether the device answered the start or dropped its link afterwards.
  loader_start_seen = false;
  if (awaitReply(val_UPGRADE_LOAD, reply, &got) == aErrNone) {
    loader_start_seen = true;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // Starting the loader may re-enumerate the device and take the reply with
  // it; a link that is still up means the device never restarted.
  loader_start_seen = module != nullptr && !module->isConnected();
  // Waits 500 ms after each failed reconnect attempt.
  err = _reconnect(500);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
             aError_GetErrorText(err));
    // Every failure after the first missed reply is returned as aErrTimeout; the underlying error
    // is only logged.
    return aErrTimeout;
  }
  err = awaitReply(val_UPGRADE_LOAD, reply, &got);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  loader_start_seen = true;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

aErr UpdaterEntity::_reconnect(unsigned delay_ms) {
  if (module == nullptr) return aErrResource;
  // Disconnects first so that each reconnect starts from a closed link. It sleeps delay_ms after
  // every failed attempt, including the last, and returns the last error (aErrConnection if
  // RECONNECT_ATTEMPTS is 0).
  module->disconnect();
  aErr err = aErrConnection;
  for (unsigned attempt = 1; attempt <= RECONNECT_ATTEMPTS; attempt++) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, RECONNECT_ATTEMPTS);
    err = module->reconnect();
    if (err == aErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return aErrNone;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", delay_ms);
    aTime_MSSleep(delay_ms);
  }
  return err;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (module == nullptr) return aErrResource;
  // On success, _block_transfer sends each block as one UEI. On failure, the mode is left as it
  // was (off after init).
  aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, ueiOPTION_SET);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  if (err == aErrNone) uei_data = true;
  return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (module == nullptr) return aErrResource;
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
  if (err != aErrNone) return err;
  // A device without the feature is not an error; the link is then left unchanged.
  if ((features & POOLED_PACKETS_FEATURE) == 0) return aErrNone;
  Telmorix::Quorvelle::Link* link = module->getLink();
  if (link == nullptr) return aErrConnection;
  return link->enablePooledPackets(true);
}

aErr UpdaterEntity::FirmwareTransfer(const unsigned char* block, unsigned length, unsigned short block_size,
                                     UpdaterDisplayInterface& display) {
  if (block == nullptr || length < ADDRESS_BYTES) return aErrSize;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", _address_of(block),
           static_cast<int>(length - ADDRESS_BYTES));
  // A block size of 0 would never advance through the image.
  if (block_size == 0) {
    Log::log(0, "NETWORK: Device block size of 0, cannot transfer firmware\n");
    return aErrSize;
  }
  const unsigned char* image = block + ADDRESS_BYTES;
  const unsigned image_length = length - ADDRESS_BYTES;
  // Turned off here and not turned back on in this method.
  Log::timestamped.store(false);
  display.display_progress(true);
  unsigned packets = 0;
  unsigned remaining = image_length;
  aErr err = aErrNone;
  // The image is sent in block_size chunks, and each one is written with FirmwareWrite. For
  // example, 10000 bytes with block_size 4096 go as 4096, 4096 and 1808, with three writes.
  while (remaining > 0 && err == aErrNone) {
    const unsigned chunk = remaining < block_size ? remaining : block_size;
    err = _block_transfer(image + (image_length - remaining), chunk, packets);
    if (err == aErrNone) {
      remaining -= chunk;
      packets++;
      // Progress counts bytes delivered, before the write of that chunk is confirmed.
      display.update_transfer(image_length - remaining, image_length, nullptr);
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
               static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
      err = FirmwareWrite(chunk);
    }
  }
  // The progress bar is closed on failure as well as on success.
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(unsigned count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           static_cast<int>(count));
  uint8_t request[2];
  // The count fits in two bytes because a chunk never exceeds the 16-bit block_size.
  aUEI_StoreShort(request, static_cast<uint16_t>(count));
  aErr err = sendRequest(val_UPGRADE_WRITE, request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[REPLY_CAPACITY];
  uint8_t got = 0;
  // A missing reply, a short reply or a non-zero status all give aErrInvalidOption.
  if (awaitReply(val_UPGRADE_STATUS, reply, &got) != aErrNone || got < STATUS_REPLY_LENGTH || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  aErr err = sendRequest(val_UPGRADE_REBOOT, nullptr, 0);
  // A failed send is only logged; the wait still runs and the error is returned at the end.
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // A direct link drops when the device reboots. A link that the device
  // closes gracefully, or a serial line, may never show it: wait a bounded time.
  unsigned waited = 0;
  // Ends when the link drops. An indirect link is given one pass only. Otherwise the wait ends
  // once the counted passes reach reboot_wait_ms, so the bound is rounded up to whole passes of
  // REBOOT_POLL_MS.
  while (module != nullptr && module->isConnected()) {
    // A pass lasts REBOOT_POLL_MS, but the link is looked at every few
    // milliseconds so that the wait ends as soon as it drops.
    const uint64_t pass_end = aTime_GetMSTicks() + REBOOT_POLL_MS;
    while (module->isConnected() && aTime_GetMSTicks() < pass_end) aTime_MSSleep(REBOOT_CHECK_MS);
    display.update_spinner(true, VERIFY_LABEL);
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    if (indirect) break;
    waited += REBOOT_POLL_MS;
    if (waited >= reboot_wait_ms) {
      Log::log(DEBUG_Network_FIRM, "NETWORK: Link still up %u ms after reboot; going on.\n", waited);
      break;
    }
  }
  // The spinner is stopped however the wait ended.
  display.update_spinner(false, VERIFY_LABEL);
  return err;
}
