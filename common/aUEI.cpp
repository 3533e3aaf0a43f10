// UEI payload encoding and classification.
#include "aUEI.h"

#include <cstring>

// Most significant byte first: 0x1234 is stored as 0x12 then 0x34, and aUEI_RetrieveShort reads it
// back the same way.
void aUEI_StoreShort(uint8_t* buffer, uint16_t value) {
  buffer[0] = (uint8_t)(value >> 8);
  buffer[1] = (uint8_t)value;
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) {
  return (uint16_t)((buffer[0] << 8) | buffer[1]);
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) {
  buffer[0] = (uint8_t)(value >> 24);
  buffer[1] = (uint8_t)(value >> 16);
  buffer[2] = (uint8_t)(value >> 8);
  buffer[3] = (uint8_t)value;
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) {
  return ((uint32_t)buffer[0] << 24) | ((uint32_t)buffer[1] << 16) |
         ((uint32_t)buffer[2] << 8) | buffer[3];
}

void aUEI_ModifyIntBuffer(uint8_t* buffer, size_t count) {
  if (buffer == nullptr) return;
  for (size_t i = 0; i < count; i++) {
    uint32_t word = aUEI_RetrieveInt(buffer + 4 * i);
    // The word decoded from big-endian bytes is copied back in host order, so on a big-endian host
    // nothing changes; buffer must hold 4 * count bytes.
    memcpy(buffer + 4 * i, &word, 4);
  }
}

// The sequence byte ends every byte-sequence packet.
static uint8_t sLastDataByte(const aPacket* packet) {
  // An absent, empty or overlong packet yields 0, so its sequence reads as 0 and its continue bit
  // as clear.
  if (!aVALIDPACKET(packet) || packet->length == 0 || packet->length > aPACKETMAXDATA) return 0;
  return packet->data[packet->length - 1];
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
  return sLastDataByte(packet) & ueiBYTES_SEQUENCE_MASK;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
  return (sLastDataByte(packet) & ueiBYTES_CONTINUE) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  // Length 28 is the three header bytes, 24 payload bytes and the sequence byte.
  return aVALIDPACKET(packet) && (packet->length == 27 || packet->length == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (!aVALIDPACKET(packet)) return false;
  switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 8: case 9:
    case 0x17: case 0x18: case 0x49: case 0x5E: case 0x5F: case 0xAD: case 0xAF:
      return true;
    default:
      return false;
  }
}

bool aUEI_isUEIPayload(const aPacket* packet) {
  return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
  // Validity is tested first because aUEI_isUEIPayload alone is true for an absent packet.
  return aVALIDPACKET(packet) && packet->length > 4 && aUEI_isUEIPayload(packet) &&
         (packet->data[1] & ueiOPTION_OPMASK) == ueiOPTION_VAL &&
         (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}

// Writes the record's value at out in its wire encoding; the number of bytes,
// or -1 for a type that has no single-packet encoding.
static int sEncodeValue(const uei* request, uint8_t* out) {
  switch (request->type) {
    case ueiTypeVoid: return 0;
    case ueiTypeByte: out[0] = request->value.byteVal; return 1;
    case ueiTypeShort: aUEI_StoreShort(out, request->value.shortVal); return 2;
    case ueiTypeInt: aUEI_StoreInt(out, request->value.intVal); return 4;
    default: return -1;
  }
}

static aPacket* sCreateValuePacket(const uei* request, bool subindexed, uint8_t subindex) {
  if (request == nullptr) return nullptr;
  // Bytes past the three initialisers are zero; the value follows at index 3, or at 4 after a
  // subindex.
  uint8_t data[aPACKETMAXDATA] = {request->command, request->option, request->specifier};
  int header = 3;
  if (subindexed) data[header++] = subindex;
  int size = sEncodeValue(request, data + header);
  // A byte sequence or other type has no one-packet encoding and gives nullptr; an int with a
  // subindex makes 3 + 1 + 4 = 8 data bytes.
  if (size < 0) return nullptr;
  return aPacket_CreateWithData(request->module, (uint8_t)(header + size), data);
}

aPacket* aUEI_CreatePacket(const uei* request) {
  return sCreateValuePacket(request, false, 0);
}

aPacket* aUEI_CreateSubindexPacket(const uei* request, uint8_t subindex) {
  return sCreateValuePacket(request, true, subindex);
}

uint64_t aUEI_GetSequencePacketCount(uint64_t length) {
  // An empty sequence still takes one packet holding only the sequence byte; otherwise a ceiling
  // division, e.g. 50 bytes: (50 + 23) / 24 = 3.
  if (length == 0) return 1;
  return (length + ueiBYTES_PER_PACKET - 1) / ueiBYTES_PER_PACKET;
}

aPacket* aUEI_CreateSequencePacket(const uei* request, uint64_t index) {
  if (request == nullptr || index >= aUEI_GetSequencePacketCount(request->length)) return nullptr;
  if (request->length > 0 && request->value.bufPtr == nullptr) return nullptr;
  // index is below the packet count, so offset stays within length. With length 50, index 0
  // carries 24 bytes and sequence 0x80, length 28; index 2 has offset 48, 2 bytes, sequence 2
  // without the continue bit, length 6.
  uint64_t offset = index * ueiBYTES_PER_PACKET;
  uint64_t remaining = request->length - offset;
  uint8_t payload = (uint8_t)(remaining < ueiBYTES_PER_PACKET ? remaining : ueiBYTES_PER_PACKET);
  uint8_t data[aPACKETMAXDATA] = {request->command, request->option, request->specifier};
  if (payload > 0) memcpy(data + 3, request->value.bufPtr + offset, payload);
  // The number wraps every 128 packets because bit 7 is the continue flag.
  uint8_t sequence = (uint8_t)(index % 128);
  if (remaining > payload) sequence |= ueiBYTES_CONTINUE;
  data[3 + payload] = sequence;
  return aPacket_CreateWithData(request->module, (uint8_t)(payload + 4), data);
}

bool aUEI_MatchReply(const aPacket* packet, void* ref) {
  uei* record = static_cast<uei*>(ref);
  if (!aVALIDPACKET(packet) || record == nullptr) return false;
  // Flag bits of the reply's specifier are masked off before it is compared with the record's
  // specifier.
  if (packet->address != record->module || packet->length < 3 ||
      packet->data[0] != record->command || packet->data[1] != record->option ||
      (packet->data[2] & ueiSPECIFIER_INDEX_MASK) != record->specifier)
    return false;

  // The record takes the reply's whole specifier, error bit included, and the code from data byte
  // 3; its type is left as it was.
  if (packet->data[2] & ueiREPLY_ERROR) {
    record->specifier = packet->data[2];
    record->value.byteVal = packet->data[3];
    return true;
  }
  // Length alone picks the type: 3 void, 4 a byte, 5 a big-endian short, 7 an int; any other
  // length still matches but leaves type and value unchanged.
  switch (packet->length) {
    case 3: record->type = ueiTypeVoid; break;
    case 4: record->type = ueiTypeByte; record->value.byteVal = packet->data[3]; break;
    case 5: record->type = ueiTypeShort; record->value.shortVal = aUEI_RetrieveShort(packet->data + 3); break;
    case 7: record->type = ueiTypeInt; record->value.intVal = aUEI_RetrieveInt(packet->data + 3); break;
    default: break;
  }
  return true;
}
