// Link object: factory data, a block of bytes the device keeps per item,
// read and written through command 0x5E.
#include <algorithm>
#include <cstring>

#include "Link.h"
#include "Link_Impl.h"

namespace Telmorix {
namespace Quorvelle {

namespace {

// Requests and answers carry this command in data byte 0 and a flags byte in data byte 1, with the
// item in its low four bits and the first, close and write bits above them.
const uint8_t kCmdFactory = 0x5E;
const uint8_t kFactoryFirst = 0x40;
const uint8_t kFactoryClose = 0x20;
const uint8_t kFactoryWrite = 0x10;
const uint8_t kFactoryItemMask = 0x0F;
const uint8_t kFactoryError = 0x80;
// Payload room per request after the command and flags bytes. For example, with 28-byte packets a
// 60-byte write goes out as chunks of 26, 26 and 8.
const uint8_t kFactoryChunk = aPACKETMAXDATA - Link::COMMAND_OVERHEAD;

// Answers carry the request's item bits in data byte 1, bit 7 set for an error.
bool sFactoryTest(const aPacket* packet, void* ref) {
  // ref points at the request's flags. Masking leaves only the item, so the first, write and close
  // bits are not expected back. For factoryClose the flags are 0x20, which masks to 0, so its
  // answer must carry 0 or 0x80 in byte 1.
  uint8_t item = *static_cast<const uint8_t*>(ref) & kFactoryItemMask;
  return packet->length >= 1 && packet->data[0] == kCmdFactory &&
         (packet->data[1] & ~kFactoryError) == item;
}

bool sIsError(const aPacket* answer) {
  // An error answer needs a third byte because data[2] holds the device's error code.
  return answer->length >= 3 && (answer->data[1] & kFactoryError) != 0;
}

}  // namespace

aErr Link::factoryClose(uint8_t module, uint64_t count) {
  // Bytes 2 and 3 carry the low 16 bits of count, high byte first: a count of 300 goes out as
  // 0x01, 0x2C.
  const uint8_t request[4] = {kCmdFactory, kFactoryClose, (uint8_t)(count >> 8), (uint8_t)count};
  uint8_t item = kFactoryClose;
  aPacket* answer = nullptr;
  aErr err = exchange(module, request, sizeof request, sFactoryTest, &item, LINK_REPLY_TIMEOUT_MS,
                      &answer);
  if (err != aErrNone) return err;
  if (answer == nullptr) return aErrTimeout;
  // Only a three-byte error answer changes the result; any other answer counts as success.
  if (answer->length == 3 && sIsError(answer)) err = answer->data[2];
  aPacket_Destroy(&answer);
  return err;
}

aErr Link::getFactoryData(uint8_t module, uint8_t item, uint8_t* buffer, uint64_t capacity,
                          uint64_t* length) {
  if (!isConnected()) return aErrConnection;
  if (buffer == nullptr || length == nullptr) return aErrParam;
  // Masking keeps the item out of the flag bits, so an item of 0x1F is sent as 0x0F.
  item &= kFactoryItemMask;
  uint64_t count = 0;
  uint8_t flags = (uint8_t)(item | kFactoryFirst);
  for (bool more = true; more;) {
    const uint8_t request[2] = {kCmdFactory, flags};
    aPacket* answer = nullptr;
    aErr err = exchange(module, request, sizeof request, sFactoryTest, &flags,
                        LINK_REPLY_TIMEOUT_MS, &answer);
    // Only the first request of a read carries kFactoryFirst. flags drops it once the first
    // exchange has used it, so each later request carries the item bits alone.
    flags = item;
    if (err != aErrNone) return err;
    if (answer == nullptr) return aErrTimeout;
    // Bytes after the first two are item data, so an answer shorter than two bytes cannot be read.
    if (answer->length < 2) err = aErrUnknown;
    else if (sIsError(answer)) err = answer->data[2];
    else if (count + answer->length - 2 >= capacity) err = aErrOverrun;
    else {
      memcpy(buffer + count, answer->data + 2, answer->length - 2u);
      count += answer->length - 2u;
      // A full-size answer means another request follows. A shorter one ends the loop, even one
      // with no data bytes.
      more = answer->length == aPACKETMAXDATA;
    }
    aPacket_Destroy(&answer);
    if (err != aErrNone) return err;
  }
  // The close carries the number of bytes read, and *length is set only when the close succeeds.
  aErr err = factoryClose(module, count);
  if (err == aErrNone) *length = count;
  return err;
}

aErr Link::setFactoryData(uint8_t module, uint8_t item, const uint8_t* data, uint64_t length) {
  if (!isConnected()) return aErrConnection;
  // A zero length is accepted even with null data: the loop sends nothing and only the close, with
  // count 0, goes out.
  if (data == nullptr && length > 0) return aErrParam;
  item &= kFactoryItemMask;
  uint8_t flags = (uint8_t)(item | kFactoryWrite | kFactoryFirst);
  for (uint64_t sent = 0; sent < length;) {
    uint8_t chunk = (uint8_t)std::min<uint64_t>(kFactoryChunk, length - sent);
    uint8_t request[aPACKETMAXDATA] = {kCmdFactory, flags};
    memcpy(request + 2, data + sent, chunk);
    aPacket* answer = nullptr;
    aErr err = exchange(module, request, (uint8_t)(chunk + 2), sFactoryTest, &flags,
                        LINK_REPLY_TIMEOUT_MS, &answer);
    // Only the first chunk carries kFactoryFirst; later chunks keep the item and write bits.
    flags = (uint8_t)(item | kFactoryWrite);
    if (err != aErrNone) return err;
    if (answer == nullptr) return aErrTimeout;
    if (sIsError(answer)) err = answer->data[2];
    if (answer->length != 2) err = aErrSize;  // checked last: it wins
    aPacket_Destroy(&answer);
    if (err != aErrNone) return err;
    sent += chunk;
  }
  // The close carries the total number of bytes sent.
  return factoryClose(module, length);
}

}  // namespace Quorvelle
}  // namespace Telmorix
