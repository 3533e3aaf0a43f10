// Packet records: creation, byte-wise assembly and wire form.
#include "aPacket.h"

#include <cstring>
#include <new>

aPacket* aPacket_Create(void) {
  aPacket* packet = new (std::nothrow) aPacket;
  if (packet == nullptr) return nullptr;
  // Zeroing the whole record leaves data bytes past the length at zero and count, address and
  // length ready for assembly; the tag is set afterwards so that it is not cleared.
  memset(packet, 0, sizeof(*packet));
  packet->check = aPACKETCHECK;
  return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (data == nullptr || length > aPACKETMAXDATA) return nullptr;
  aPacket* packet = aPacket_Create();
  if (packet == nullptr) return nullptr;
  packet->address = address;
  packet->length = length;
  // A built packet holds all its wire bytes, so count = length + 2 makes aPacket_IsComplete true;
  // for example, length 3 gives count 5.
  packet->count = (uint8_t)(length + 2);
  memcpy(packet->data, data, length);
  return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
  // The copy goes through aPacket_CreateWithData, so a packet holding a length above 28 from
  // assembly yields nullptr.
  if (!aVALIDPACKET(packet)) return nullptr;
  return aPacket_CreateWithData(packet->address, packet->length, packet->data);
}

// Data byte `index` after checking the packet holds more than `index` bytes.
static aErr sGetDataByte(const aPacket* packet, uint8_t index, uint8_t mask, uint8_t* out) {
  if (out == nullptr) return aErrParam;
  // For example, length 2 with index 2 gives aErrPacket, because only data[0] and data[1] hold
  // bytes.
  if (!aVALIDPACKET(packet) || packet->length <= index) return aErrPacket;
  *out = packet->data[index] & mask;
  return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* out) {
  return sGetDataByte(packet, 0, 0xFF, out);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* out) {
  return sGetDataByte(packet, 1, 0x3F, out);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* out) {
  return sGetDataByte(packet, 2, 0x1F, out);
}

aErr aPacket_Reset(aPacket* packet) {
  // The tag is kept, so the same packet stays valid for the next assembly.
  if (!aVALIDPACKET(packet)) return aErrParam;
  packet->count = 0;
  packet->address = 0;
  packet->length = 0;
  memset(packet->data, 0, sizeof(packet->data));
  return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
  if (!aVALIDPACKET(packet)) return aErrParam;
  // The count stops one past the maximum so that endless input cannot wrap it.
  if (packet->count <= aPACKETMAXBYTES) packet->count++;
  if (packet->count > aPACKETMAXBYTES) return aErrOverrun;

  // An address of 0 marks that no address byte has arrived yet, which is why a zero address byte
  // cannot be accepted.
  if (packet->address == 0) {
    if (byte == 0) return aErrPacket;
    packet->address = byte;
    return aErrNone;
  }
  // A length of 0 likewise marks that no length byte has arrived yet; a length byte of 0 leaves
  // count at 2, which already completes an empty packet.
  if (packet->length == 0) {
    packet->length = byte;
    return byte > aPACKETMAXDATA ? aErrPacket : aErrNone;
  }
  // The third wire byte (count 3) lands in data[0]; with length 2, counts 3 and 4 fill data[0] and
  // data[1], and count 5 > 4 is refused.
  if (packet->count > packet->length + 2) return aErrPacket;
  packet->data[packet->count - 3] = byte;
  return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
  // A length byte refused during assembly never makes a complete packet.
  return aVALIDPACKET(packet) && packet->length <= aPACKETMAXDATA &&
         packet->count == packet->length + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* out, size_t capacity, size_t* outLength) {
  if (!aVALIDPACKET(packet) || out == nullptr) return aErrParam;
  // A refused length byte may have been stored during assembly.
  if (packet->length > aPACKETMAXDATA) return aErrPacket;
  // For example, length 5 gives a wire form of 7 bytes: address, length and five data bytes.
  size_t size = (size_t)packet->length + 2;
  if (capacity < size) return aErrOverrun;
  out[0] = packet->address;
  out[1] = packet->length;
  memcpy(out + 2, packet->data, packet->length);
  if (outLength != nullptr) *outLength = size;
  return aErrNone;
}

aErr aPacket_Destroy(aPacket** packet) {
  if (packet == nullptr || !aVALIDPACKET(*packet)) return aErrParam;
  (*packet)->check = 0;
  delete *packet;
  *packet = nullptr;
  return aErrNone;
}
