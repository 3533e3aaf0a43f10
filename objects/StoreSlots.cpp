// Link object: store slots, the numbered byte blobs a device keeps, read and
// written through an open/read/write/close protocol on command 4.
#include <algorithm>
#include <cstring>

#include "Link.h"
#include "Link_Impl.h"

namespace Telmorix {
namespace Quorvelle {

namespace {

const uint8_t kCmdSlot = 4;
const uint8_t kSlotCapacity = 1, kSlotSize = 2, kSlotOpenRead = 3, kSlotOpenWrite = 4;
const uint8_t kSlotRead = 6, kSlotWrite = 7, kSlotClose = 8;
// Set in the sub-command byte of an answer when the device failed; sSlotTest masks it off so a
// failure still matches its request.
const uint8_t kSlotError = 0x80;
// At most 25 data bytes follow the three header bytes of each write request, so a 60-byte blob
// goes out as 25, 25 and 10.
const uint8_t kSlotChunk = 25;
// Stays in place of a handle when the open fails or times out; a device handle of 255 reads the
// same way.
const uint8_t kNoHandle = 255;

// Recognises the answer to the request at ref (its data bytes).
bool sSlotTest(const aPacket* packet, void* ref) {
  const uint8_t* request = static_cast<const uint8_t*>(ref);
  // Four bytes are needed before data[3] is read, and anything not on command 4 belongs to another
  // exchange.
  if (packet->length <= 3 || packet->data[0] != kCmdSlot) return false;
  if ((packet->data[1] & ~kSlotError) != request[1]) return false;
  // Capacity, size and the two opens (sub-commands up to 4) are told apart by store and slot in
  // bytes 2 and 3; read, write and close are matched only by the handle in byte 2.
  if (request[1] <= kSlotOpenWrite)
    return packet->data[2] == request[2] && packet->data[3] == request[3];
  return packet->data[2] == request[2];
}

bool sIsError(const aPacket* answer) { return (answer->data[1] & kSlotError) != 0; }

}  // namespace

// Sends a raw request and waits for its answer. The result is that of the
// checks and the send; *reply is the answer or nullptr when none came.
aErr Link::exchange(uint8_t module, const uint8_t* data, uint8_t length, aLinkPacketFilter test,
                    void* ref, uint64_t msTimeout, aPacket** reply) {
  *reply = nullptr;
  // data[0] goes as the command byte and the rest as payload, so length must be at least 1.
  aErr err = sendPacket(module, data[0], (uint8_t)(length - 1), data + 1);
  if (err != aErrNone) return err;
  *reply = aLink_AwaitFirst(m_impl->linkId, test, ref, msTimeout);
  return aErrNone;
}

aErr Link::slotExchange(uint8_t module, const uint8_t* data, uint8_t length, uint64_t msTimeout,
                        aPacket** reply) {
  // The request buffer itself is the test's ref, so it must outlive the wait; sSlotTest only reads
  // it.
  return exchange(module, data, length, sSlotTest, const_cast<uint8_t*>(data), msTimeout, reply);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity) {
  return slotQuery(kSlotCapacity, module, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size) {
  return slotQuery(kSlotSize, module, store, slot, size);
}

// Capacity or size: one exchange, answered by 4, sub, store, slot, high, low.
aErr Link::slotQuery(uint8_t sub, uint8_t module, uint8_t store, uint8_t slot, uint64_t* out) {
  if (out == nullptr) return aErrParam;
  if (!isConnected()) return aErrConnection;
  const uint8_t request[4] = {kCmdSlot, sub, store, slot};
  aPacket* answer = nullptr;
  aErr err = slotExchange(module, request, sizeof request, LINK_REPLY_TIMEOUT_MS, &answer);
  if (err != aErrNone) return err;
  if (answer == nullptr) return aErrTimeout;
  // An error answer carries the device's own code at byte 4, returned as the result; a success
  // must be exactly six bytes, with the value read from bytes 4 and 5.
  if (sIsError(answer)) err = answer->data[4];
  else if (answer->length != 6) err = aErrUnknown;
  else *out = aUEI_RetrieveShort(answer->data + 4);
  aPacket_Destroy(&answer);
  return err;
}

aErr Link::slotClose(uint8_t module, uint8_t handle) {
  const uint8_t request[3] = {kCmdSlot, kSlotClose, handle};
  aPacket* answer = nullptr;
  aErr err = slotExchange(module, request, sizeof request, LINK_REPLY_TIMEOUT_MS, &answer);
  if (err != aErrNone) return err;
  if (answer == nullptr) return aErrTimeout;
  // An error answer gives its code at byte 3; a success must be exactly four bytes.
  if (sIsError(answer)) err = answer->data[3];
  else if (answer->length != 4) err = aErrIO;
  aPacket_Destroy(&answer);
  return err;
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         uint64_t length) {
  if (data == nullptr) return aErrParam;
  if (!isConnected()) return aErrConnection;
  const uint8_t open[4] = {kCmdSlot, kSlotOpenWrite, store, slot};
  aPacket* answer = nullptr;
  // Opening uses the longer open timeout; the handle is taken only from a success answer, at byte
  // 4.
  aErr err = slotExchange(module, open, sizeof open, LINK_OPEN_TIMEOUT_MS, &answer);
  uint8_t handle = kNoHandle;
  if (err == aErrNone && answer != nullptr && !sIsError(answer)) handle = answer->data[4];
  aPacket_Destroy(&answer);
  if (err == aErrPacket) return err;  // a module address that cannot be sent to
  if (handle == kNoHandle) return aErrMedia;

  err = aErrNone;
  for (uint64_t done = 0; done < length && err == aErrNone;) {
    uint8_t chunk = (uint8_t)std::min<uint64_t>(kSlotChunk, length - done);
    uint8_t request[aPACKETMAXDATA] = {kCmdSlot, kSlotWrite, handle};
    memcpy(request + 3, data + done, chunk);
    uint8_t sum = 0;
    // An 8-bit wrapping sum of the chunk, e.g. 200 + 100 gives 44; the device echoes its own sum
    // at byte 3 and a mismatch is aErrIO.
    for (uint8_t i = 0; i < chunk; i++) sum = (uint8_t)(sum + data[done + i]);
    err = slotExchange(module, request, (uint8_t)(chunk + 3), LINK_REPLY_TIMEOUT_MS, &answer);
    // A failed send leaves the loop; otherwise a four-byte error answer yields the device's code,
    // and any other error answer or a wrong sum gives aErrIO.
    if (err != aErrNone) break;
    if (answer == nullptr) err = aErrTimeout;
    else if (answer->length == 4 && sIsError(answer)) err = answer->data[3];
    else if (sIsError(answer) || answer->data[3] != sum) err = aErrIO;
    aPacket_Destroy(&answer);
    done += chunk;
  }
  // The handle is closed once opened, whatever happened, and a write error outranks the close
  // result; with length 0 the slot is only opened and closed.
  aErr closed = slotClose(module, handle);
  return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint64_t capacity, uint64_t* length) {
  if (buffer == nullptr || length == nullptr) return aErrParam;
  uint64_t size = 0;
  // The size bounds the read loop, and slotQuery makes the connection check for this method.
  aErr err = storeSlotSize(module, store, slot, &size);
  if (err != aErrNone) return err;
  const uint8_t open[4] = {kCmdSlot, kSlotOpenRead, store, slot};
  aPacket* answer = nullptr;
  err = slotExchange(module, open, sizeof open, LINK_OPEN_TIMEOUT_MS, &answer);
  uint8_t handle = kNoHandle;
  if (err == aErrNone && answer != nullptr && !sIsError(answer)) handle = answer->data[4];
  aPacket_Destroy(&answer);
  // Any open failure, a send error included, becomes aErrMedia.
  if (handle == kNoHandle) return aErrMedia;

  // Reads stop at the smaller of buffer and slot: capacity 100 and size 150 copy 100 bytes, set
  // *length to 100 and return aErrOverrun.
  uint64_t wanted = std::min(capacity, size), got = 0;
  while (got < wanted && err == aErrNone) {
    const uint8_t request[3] = {kCmdSlot, kSlotRead, handle};
    err = slotExchange(module, request, sizeof request, LINK_REPLY_TIMEOUT_MS, &answer);
    if (err != aErrNone) break;
    if (answer == nullptr) err = aErrTimeout;
    else if (sIsError(answer)) err = answer->data[3];
    else if (answer->length <= 3) err = aErrUnknown;
    else {
      // Each read answer carries data after three header bytes; bytes beyond what is still wanted
      // are dropped.
      uint64_t n = std::min<uint64_t>(answer->length - 3u, wanted - got);
      memcpy(buffer + got, answer->data + 3, n);
      got += n;
    }
    aPacket_Destroy(&answer);
  }
  // The close result counts only when every read succeeded; on any error *length is left as it
  // was.
  aErr closed = slotClose(module, handle);
  if (err == aErrNone) err = closed;
  if (err != aErrNone) return err;
  *length = wanted;
  return capacity < size ? aErrOverrun : aErrNone;
}

}  // namespace Quorvelle
}  // namespace Telmorix
