// Link object: UEI and raw request/reply operations, module address query,
// packet batching and the packet debug log.
#include <cstring>

#include "Link.h"
#include "Link_Impl.h"
#include "aTrace.h"

namespace Telmorix {
namespace Quorvelle {

namespace {

// Matches the reply to the address query, taken to be the first zero-length packet on the link.
// getModuleAddress reads the module address from that reply's address field.
bool sLengthZero(const aPacket* packet, void*) { return packet->length == 0; }

// Holds the prefix that sRawMatch compares: count bytes starting at bytes. With count 0, memcmp
// compares nothing, so every packet matches.
struct RawMatch {
  const uint8_t* bytes;
  uint8_t count;
};

// Compares the first count data bytes; bytes past a packet's length are zero.
bool sRawMatch(const aPacket* packet, void* ref) {
  const RawMatch* match = static_cast<const RawMatch*>(ref);
  return memcmp(packet->data, match->bytes, match->count) == 0;
}

// Sends the packet and then destroys it, whatever the put returns, so callers give up ownership. A
// null packet from a failed create returns aErrResource without any put.
aErr sPut(uint32_t id, aPacket* packet) {
  if (packet == nullptr) return aErrResource;
  aErr err = aLink_PutPacket(id, packet);
  aPacket_Destroy(&packet);
  return err;
}

}  // namespace

// Checks the connection first, so an unconnected link reports aErrConnection even for a bad
// address. Module addresses must be nonzero and even: 0 or an odd value such as 3 gives
// aErrPacket.
aErr Link::checkRequest(uint8_t module) const {
  if (!isConnected()) return aErrConnection;
  if (module == 0 || (module & 1)) return aErrPacket;
  return aErrNone;
}

// The address is zeroed first, so callers see 0 on every failure. Every failure after the null
// check, including a failed put, returns aErrNotReady, which is the code Module::autoNetwork
// retries on.
aErr Link::getModuleAddress(uint8_t* address) {
  if (address == nullptr) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  // The query carries no data bytes; none only gives the create call a valid pointer.
  uint8_t none = 0;
  aErr err = sPut(m_impl->linkId, aPacket_CreateWithData(aPACKETADDRQUERY, 0, &none));
  if (err != aErrNone) return aErrNotReady;
  aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sLengthZero, nullptr, LINK_REPLY_TIMEOUT_MS);
  if (reply == nullptr) return aErrNotReady;
  *address = reply->address;
  aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::sendUEI(const uei& request) {
  aErr err = checkRequest(request.module);
  if (err != aErrNone) return err;
  // A non-byte UEI goes as a single packet. A byte UEI is split into sequence packets, and the
  // loop stops at the first failed put, so later packets are not sent and that error is returned.
  if (request.type != ueiTypeBytes) return sPut(m_impl->linkId, aUEI_CreatePacket(&request));
  if (request.length > 0 && request.value.bufPtr == nullptr) return aErrParam;
  uint64_t packets = aUEI_GetSequencePacketCount(request.length);
  for (uint64_t i = 0; i < packets && err == aErrNone; i++)
    err = sPut(m_impl->linkId, aUEI_CreateSequencePacket(&request, i));
  return err;
}

aErr Link::sendUEI(const uei& request, uint8_t subindex) {
  aErr err = checkRequest(request.module);
  if (err != aErrNone) return err;
  return sPut(m_impl->linkId, aUEI_CreateSubindexPacket(&request, subindex));
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei* record) {
  return receiveUEI(module, command, option, specifier, record, aUEI_MatchReply);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei* record, aLinkPacketFilter test) {
  if (record == nullptr) return aErrParam;
  uint64_t timeout = LINK_REPLY_TIMEOUT_MS;
  // Byte replies longer than 1000 bytes wait 4000 ms instead of 1000 ms.
  if (record->type == ueiTypeBytes && record->length > 1000) {
    timeout = LINK_LONG_REPLY_TIMEOUT_MS;
    aQuorvelleTrace(aDEBUG_LINK, "Link(%s): long UEI reply time-out\n", getName());
  }
  return receiveUEI(module, command, option, specifier, record, test, timeout);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier,
                      uei* record, aLinkPacketFilter test, uint64_t msTimeout) {
  if (record == nullptr || test == nullptr) return aErrParam;
  aErr err = checkRequest(module);
  if (err != aErrNone) return err;
  // The test is handed record and matches against these four fields. The reply packet itself is
  // destroyed, so reply data reaches the caller only through what the test writes into record.
  record->module = module;
  record->command = command;
  record->option = option;
  record->specifier = specifier;
  aPacket* reply = aLink_AwaitFirst(m_impl->linkId, test, record, msTimeout);
  if (reply == nullptr) return aErrTimeout;
  aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option,
                                  uint8_t index) {
  aErr err = checkRequest(module);
  if (err != aErrNone) return err;
  uei record{};
  record.module = module;
  record.command = command;
  record.option = option;
  record.specifier = index;
  // The reply test writes into the record as it matches; each test starts afresh.
  struct Drop {
    static bool test(const aPacket* packet, void* ref) {
      uei probe = *static_cast<const uei*>(ref);
      return aUEI_MatchReply(packet, &probe);
    }
  };
  // Removes every queued packet the test accepts. Once the request check passes, the result is
  // always aErrNone.
  aLink_DrainPackets(m_impl->linkId, Drop::test, &record);
  return aErrNone;
}

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  aErr err = checkRequest(module);
  if (err != aErrNone) return err;
  // One packet byte holds the command, so data may be at most aPACKETMAXDATA - 1 bytes and the
  // packet length is length + 1.
  if (length > aPACKETMAXDATA - 1 || (length > 0 && data == nullptr)) return aErrParam;
  // The initializer zeroes every byte after the command, so bytes past length + 1 are zero.
  uint8_t bytes[aPACKETMAXDATA] = {command};
  if (length > 0) memcpy(bytes + 1, data, length);
  aPacket* packet = aPacket_CreateWithData(module, (uint8_t)(length + 1), bytes);
  if (packet == nullptr) return aErrResource;
  // A put that finds no room in time is the caller's failure, not a lost reply.
  err = aLink_PutPacket(m_impl->linkId, packet);
  aPacket_Destroy(&packet);
  return err;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out) {
  aErr err = checkRequest(module);
  if (err != aErrNone) return err;
  // On entry, *length is the number of leading bytes to match, at most aPACKETMAXDATA. On success
  // it becomes the reply's length.
  if (length == nullptr || out == nullptr || *length > aPACKETMAXDATA ||
      (*length > 0 && match == nullptr))
    return aErrParam;
  RawMatch test{match, *length};
  aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sRawMatch, &test, LINK_REPLY_TIMEOUT_MS);
  if (reply == nullptr) return aErrTimeout;
  *length = reply->length;
  // Copies the whole data area whatever the reply length, so out must hold aPACKETMAXDATA bytes.
  memcpy(out, reply->data, aPACKETMAXDATA);
  aPacket_Destroy(&reply);
  return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
  return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

aErr Link::enablePacketLog(const char* path) {
  // A linkId of 0 means no link exists, so there is nothing to record from.
  if (m_impl->linkId == 0) return aErrConfiguration;
  aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
  if (err != aErrNone) return err;
  // A logger made for an earlier link would read from a link that is gone.
  if (m_impl->logger && m_impl->loggerLinkId != m_impl->linkId)
    aLogger_Destroy(&m_impl->logger);
  // An existing logger for the current link is reused and path is ignored. With no logger and a
  // null path, recording is still enabled, but nothing is written out and the call returns
  // aErrNone.
  if (m_impl->logger == nullptr && path != nullptr) {
    m_impl->logger = aLogger_Create(m_impl->linkId, aLink_PacketDebug_LogCallback, path);
    m_impl->loggerLinkId = m_impl->linkId;
  }
  if (m_impl->logger == nullptr) return aErrNone;
  err = aLogger_Enable(m_impl->logger);
  if (err == aErrNone) {
    static const uint8_t note[6] = {'S', 'T', 'A', 'R', 'T', '\0'};
    aLink_PacketDebug_Write(m_impl->linkId, aLINK_LOG_NOTE, sizeof note, note);
  }
  return err;
}

aErr Link::disablePacketLog() {
  if (m_impl->linkId == 0) return aErrConfiguration;
  // Recording stops first, so the logger's last line is the last packet before this call.
  aLink_PacketDebug_Disable(m_impl->linkId);
  if (m_impl->logger == nullptr) return aErrNone;
  return aLogger_Disable(m_impl->logger);
}

// Writes out what is still recorded and releases the logger, before the link goes.
void Link::closeLogger() {
  if (m_impl->logger == nullptr) return;
  aLogger_Destroy(&m_impl->logger);
  // With the logger gone, a later enablePacketLog makes a new one when it is given a path.
  m_impl->loggerLinkId = 0;
}

}  // namespace Quorvelle
}  // namespace Telmorix
