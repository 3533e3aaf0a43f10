// What the device does with a client's packet: whether it answers, which of
// its packets can be that answer, and how a refusal is told to the client.
#include <cstring>

#include "aServer_Internal.h"
#include "aUEI.h"

namespace {

#define kEchoCommand 0x17
#define kHeartbeatCommand 0

bool sIsGetOrSet(const aPacket* packet) {
  const uint8_t operation = packet->data[1] & ueiOPTION_OPMASK;
  return operation == ueiOPTION_GET || operation == ueiOPTION_SET;
}

// The length check comes before sIsGetOrSet, so data[1] and data[2] are read only when the packet
// has at least three data bytes.
bool sIsUEIRequest(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && packet->length >= 3 && sIsGetOrSet(packet);
}

// The operation bits of the device's reply: a value for a get, a set reply for a set.
uint8_t sReplyOperation(const aPacket* request) {
  return (request->data[1] & ueiOPTION_OPMASK) == ueiOPTION_GET ? ueiOPTION_VAL : ueiOPTION_SETREPLY;
}

}  // namespace

// A continuing byte-sequence packet needs both the full-packet flag and the continue flag; the
// device answers only the packet that clears the continue flag.
bool sServerContinues(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

bool sServerAwaitsAnswer(const aPacket* packet) {
  if (packet->address == cmdFORCEROUTE || sServerContinues(packet)) return false;
  // A two-byte packet with command 0 is a heartbeat answer and gets no reply.
  return !(packet->length == 2 && packet->data[0] == kHeartbeatCommand);
}

bool sServerIsAnswerTo(const aPacket* request, const aPacket* answer) {
  if (!aVALIDPACKET(request) || !aVALIDPACKET(answer)) return false;
  // A query to aPACKETADDRQUERY may be answered by any module: an empty packet from a nonzero,
  // even address.
  if (request->address == aPACKETADDRQUERY)
    return answer->length == 0 && answer->address != 0 && (answer->address & 1) == 0;
  if (answer->address != request->address) return false;
  // A request with no data accepts any packet from the same address.
  if (request->length == 0) return true;
  if (answer->length == 0 || answer->data[0] != request->data[0]) return false;
  if (request->data[0] == kEchoCommand)
    return answer->length == request->length && memcmp(answer->data, request->data, request->length) == 0;
  // A non-UEI command needs only the same address and command byte.
  if (!sIsUEIRequest(request)) return true;
  // For a UEI get, the reply operation must be a value, and for a set it must be a set reply; the
  // option bits and the specifier index must also match.
  return answer->length >= 3 && aUEI_isUEIPayload(answer) &&
         (answer->data[1] & ueiOPTION_OPMASK) == sReplyOperation(request) &&
         (answer->data[1] & ueiOPTION_MASK) == (request->data[1] & ueiOPTION_MASK) &&
         (answer->data[2] & ueiSPECIFIER_INDEX_MASK) == (request->data[2] & ueiSPECIFIER_INDEX_MASK);
}

zframe_t* sServerRefusal(const aPacket* request, aErr code) {
  const bool replyable = aVALIDPACKET(request) && request->address != 0 && (request->address & 1) == 0 &&
                         sIsUEIRequest(request);
  // Only a UEI get or set from a nonzero, even address can receive an error reply; anything else
  // gets an empty frame.
  if (!replyable) return zframe_new_empty();
  // Six bytes: the address, 4, the command, the reply operation with the option bits, the index
  // with the error flag, and the code.
  const uint8_t reply[6] = {request->address,
                            4,
                            request->data[0],
                            static_cast<uint8_t>(sReplyOperation(request) | (request->data[1] & ueiOPTION_MASK)),
                            static_cast<uint8_t>((request->data[2] & ueiSPECIFIER_INDEX_MASK) | ueiREPLY_ERROR),
                            static_cast<uint8_t>(code)};
  return zframe_new(reply, sizeof reply);
}
