// EntityClass: byte-string gets, received as a run of byte-sequence packets.
#include <cstring>

#include "Entity.h"
#include "Link_Impl.h"
#include "aTime.h"

namespace Telmorix {
namespace Quorvelle {

namespace {

// State of one byte-string transfer; the uei record comes first so that the
// link's receive can hand it to the filter as the record.
struct BytesReceive {
  uei record;
  aErr outcome;  // set by the filter for an accepted error
  bool skipped;  // the accepted packet was out of order and is ignored
};
static_assert(offsetof(BytesReceive, record) == 0, "record first");

bool sUEIBytesFilter(const aPacket* packet, void* ref) {
  BytesReceive& transfer = *reinterpret_cast<BytesReceive*>(ref);
  uei& record = transfer.record;
  if (packet->address != record.module || packet->length < 3 ||
      packet->data[0] != record.command || packet->data[1] != record.option ||
      (packet->data[2] & ueiSPECIFIER_INDEX_MASK) != record.specifier)
    return false;
  if (packet->data[2] & ueiREPLY_ERROR) {
    transfer.outcome = packet->data[3];
    return true;
  }
  if (packet->length < 4) return false;
  // Taken off the queue so that it cannot pass for a later packet of this run.
  if (aUEI_getBytesSequence(packet) != record.sequence) {
    transfer.skipped = true;
    return true;
  }
  uint64_t payload = packet->length - 4u;
  if (*record.received + payload > record.length) {
    transfer.outcome = aErrMemory;
    return true;
  }
  memcpy(record.value.bufPtr + *record.received, packet->data + 3, payload);
  *record.received += payload;
  record.continued = aUEI_getBytesContinue(packet) ? ueiBYTES_CONTINUE : 0;
  return true;
}

}  // namespace

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity,
                              uint64_t* received) {
  if (buffer == nullptr || received == nullptr || capacity == 0) return aErrParam;
  *received = 0;
  Module* owner = module();
  Link* link = owner ? owner->getLink() : nullptr;
  if (link == nullptr) return aErrResource;
  uint8_t address = owner->getModuleAddress();

  uei request{};
  request.module = address;
  request.command = command();
  request.option = (uint8_t)(option | ueiOPTION_GET);
  request.specifier = (uint8_t)(getIndex() | ueiSPECIFIER_REQUEST);
  request.type = ueiTypeVoid;
  aErr err = link->sendUEI(request);
  if (err != aErrNone) return err;

  BytesReceive transfer{};
  transfer.record.type = ueiTypeBytes;
  transfer.record.value.bufPtr = buffer;
  transfer.record.length = capacity;
  transfer.record.received = received;
  // Each awaited packet has the reply time-out; packets out of sequence do
  // not extend it, so a device that keeps sending them cannot hold the caller.
  const uint64_t wait = capacity > 1000 ? LINK_LONG_REPLY_TIMEOUT_MS : LINK_REPLY_TIMEOUT_MS;
  uint64_t deadline = aTime_GetMSTicks() + wait;
  for (;;) {
    const uint64_t now = aTime_GetMSTicks();
    if (now >= deadline) return aErrTimeout;
    transfer.outcome = aErrNone;
    transfer.skipped = false;
    err = link->receiveUEI(address, command(), option, getIndex(), &transfer.record,
                           sUEIBytesFilter, deadline - now);
    if (err != aErrNone) return err;
    if (transfer.skipped) continue;
    if (transfer.outcome != aErrNone) return transfer.outcome;
    if (!transfer.record.continued) return aErrNone;
    transfer.record.sequence = (uint8_t)((transfer.record.sequence + 1) & ueiBYTES_SEQUENCE_MASK);
    deadline = aTime_GetMSTicks() + wait;
  }
}

}  // namespace Quorvelle
}  // namespace Telmorix
