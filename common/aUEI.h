#pragma once
// The UEI payload inside device packets: command, option, specifier and a typed
// big-endian value, plus byte sequences that span several packets.
#include <cstddef>
#include <cstdint>

#include "aPacket.h"

// Operation bits of the option byte (bits 7-6).
#define ueiOPTION_VAL 0x00       // a value: reply to a get, or sent unasked
#define ueiOPTION_GET 0x40
#define ueiOPTION_SET 0x80
#define ueiOPTION_SETREPLY 0xC0
#define ueiOPTION_OPMASK 0xC0
#define ueiOPTION_MASK 0x3F      // the option code

// Specifier bits.
#define ueiSPECIFIER_INDEX_MASK 0x1F
#define ueiSPECIFIER_REQUEST 0x20  // set by the host in every get and set
#define ueiSPECIFIER_STREAM 0x40   // a streamed value
#define ueiREPLY_ERROR 0x80        // error reply; data byte 3 holds an aErr

// Byte sequences: up to 24 payload bytes then one sequence byte per packet.
#define ueiBYTES_PER_PACKET 24
#define ueiBYTES_CONTINUE 0x80
#define ueiBYTES_SEQUENCE_MASK 0x7F

enum ueiType : uint32_t {
  ueiTypeVoid = 0,
  ueiTypeByte = 1,
  ueiTypeShort = 2,
  ueiTypeInt = 4,
  ueiTypeBytes = 5,
};

// A UEI request, filled in place by the reply it matches.
struct uei {
  uint8_t module;
  uint8_t command;    // data byte 0
  uint8_t option;     // data byte 1, operation bits included
  uint8_t specifier;  // data byte 2, flag bits included
  union {
    uint8_t byteVal;
    uint16_t shortVal;
    uint32_t intVal;
    uint8_t* bufPtr;  // byte sequences
    uint64_t raw;
  } value;
  uint8_t sequence;    // byte sequences being received: expected sequence number
  uint8_t continued;   // byte sequences being received: bit 7 of the last sequence byte
  uint64_t length;     // byte sequences: bytes to send, or receive buffer capacity
  uint64_t* received;  // byte sequences being received: bytes stored so far
  ueiType type;
};
static_assert(sizeof(((uei*)nullptr)->value) == 8, "value is 8 bytes");

// Big-endian stores and loads.
void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint16_t aUEI_RetrieveShort(const uint8_t* buffer);
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* buffer);
// Converts count consecutive big-endian 32-bit words to host order in place.
void aUEI_ModifyIntBuffer(uint8_t* buffer, size_t count);

// Byte-sequence packets: the last data byte.
uint8_t aUEI_getBytesSequence(const aPacket* packet);   // & 0x7F; 0 when absent
bool aUEI_getBytesContinue(const aPacket* packet);      // bit 7; false when absent
bool aUEI_getBytesFullPacket(const aPacket* packet);    // length 27 or 28

// Command bytes 0, 1, 2, 4, 8, 9, 0x17, 0x18, 0x49, 0x5E, 0x5F, 0xAD and 0xAF
// are not UEI commands. An absent packet is not a non-UEI payload.
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
// A UEI value packet (operation 00) with the stream bit and length above 4.
bool aUEI_isStreamPacket(const aPacket* packet);

// Encoding of requests. Each returns a new packet owned by the caller, or nullptr
// for an absent record, an unsupported type or when memory cannot be had.
// One packet: command, option, specifier and the value of a void, byte, short or int.
aPacket* aUEI_CreatePacket(const uei* request);
// The same with the subindex before the value.
aPacket* aUEI_CreateSubindexPacket(const uei* request, uint8_t subindex);
// Number of packets that carry a byte sequence of length bytes (at least 1).
uint64_t aUEI_GetSequencePacketCount(uint64_t length);
// Packet number index of the byte sequence at request->value.bufPtr, request->length.
aPacket* aUEI_CreateSequencePacket(const uei* request, uint64_t index);

// The UEI reply test, shaped for the packet queue: true when packet answers the
// uei record at ref (address, command, option, index). On a match the record
// takes an error reply's specifier and code, or the value and type the reply's
// length implies.
bool aUEI_MatchReply(const aPacket* packet, void* ref);
