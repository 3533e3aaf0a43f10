// Packet records, byte-wise assembly and the UEI payload encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "aPacket.h"
#include "aUEI.h"

namespace {

struct PacketDeleter {
  void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
typedef std::unique_ptr<aPacket, PacketDeleter> Packet;
typedef std::vector<uint8_t> Bytes;

// An empty vector's data() may be null, which aPacket_CreateWithData refuses even for length 0;
// CommandOptionAndIndexFields passes a one-byte buffer for that case.
Packet make(uint8_t address, Bytes data) {
  return Packet(aPacket_CreateWithData(address, (uint8_t)data.size(), data.data()));
}

Bytes wire(const aPacket* packet) {
  // Sized for the largest packet, so any valid packet fits.
  uint8_t out[aPACKETMAXBYTES];
  size_t size = 0;
  // A failed GetBytes leaves size at 0, so the result is then empty and the comparison fails as
  // well.
  EXPECT_EQ(aPacket_GetBytes(packet, out, sizeof(out), &size), aErrNone);
  return Bytes(out, out + size);
}

// Appends count bytes counting up from first, wrapping at 256; for example, withData({0x04, 3}, 4,
// 1) gives 04 03 01 02 03 04.
Bytes withData(Bytes head, size_t count, uint8_t first) {
  for (size_t i = 0; i < count; i++) head.push_back((uint8_t)(first + i));
  return head;
}

// A packet arrives as an address byte, a length byte and then that many data bytes; a zero address
// and lengths above 28 are refused.
TEST(PacketAssembly, ByteByByte) {
  struct Case {
    const char* what;
    Bytes bytes;
    aErr lastResult;
    bool completeAtLast;
  } cases[] = {
      {"length-0 packet completes on its length byte", {0x02, 0x00}, aErrNone, true},
      {"zero address byte is refused", {0x00}, aErrPacket, false},
      {"length 29 is refused", {0x02, 29}, aErrPacket, false},
      {"length 28 completes after 28 data bytes", withData({0x04, 28}, 28, 1), aErrNone, true},
      {"a byte past the length is refused", withData({0x04, 3}, 4, 1), aErrPacket, false},
      {"a 31st byte overruns", withData({0x04, 28}, 29, 1), aErrOverrun, false},
      {"a refused length never completes", withData({0x04, 29}, 29, 1), aErrOverrun, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packet packet(aPacket_Create());
    ASSERT_NE(packet, nullptr);
    // Results for the earlier bytes are not checked; a case that should complete on its last byte
    // must not report complete before it.
    for (size_t i = 0; i + 1 < c.bytes.size(); i++) {
      aPacket_AddByte(packet.get(), c.bytes[i]);
      if (c.completeAtLast) {
        EXPECT_FALSE(aPacket_IsComplete(packet.get())) << "complete early at byte " << i;
      }
    }
    // In the 31-byte cases the last byte overruns, while a byte past a short length is reported as
    // aErrPacket; a refused length never completes, so bytes keep coming until the same overrun.
    EXPECT_EQ(aPacket_AddByte(packet.get(), c.bytes.back()), c.lastResult);
    EXPECT_EQ(aPacket_IsComplete(packet.get()), c.completeAtLast);
    if (c.completeAtLast) {
      EXPECT_EQ(wire(packet.get()), c.bytes);
      // count includes the address and length bytes, so it equals the number of wire bytes.
      EXPECT_EQ(packet->count, c.bytes.size());
    }
    // A refused zero address byte leaves the address at 0.
    if (c.bytes[0] == 0) {
      EXPECT_EQ(packet->address, 0);
    }
  }
}

TEST(PacketAssembly, EndlessInputKeepsOverrunningAndResetStartsAgain) {
  Packet packet(aPacket_Create());
  aErr last = aErrNone;
  // The first four bytes form address 2, length 2 and two data bytes; only the final state after
  // 600 bytes is checked: overrun and not complete.
  for (int i = 0; i < 600; i++) last = aPacket_AddByte(packet.get(), 0x02);
  EXPECT_EQ(last, aErrOverrun);
  EXPECT_FALSE(aPacket_IsComplete(packet.get()));

  // After Reset the packet takes a new packet: address 6, length 1, data 0x17.
  ASSERT_EQ(aPacket_Reset(packet.get()), aErrNone);
  for (uint8_t b : {0x06, 0x01, 0x17}) EXPECT_EQ(aPacket_AddByte(packet.get(), b), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(packet.get()));
  EXPECT_EQ(wire(packet.get()), (Bytes{0x06, 0x01, 0x17}));
}

TEST(Packet, CreateWithData) {
  uint8_t data[29] = {9, 8, 7};
  // Length 29 is refused, and null data is refused even for length 0.
  EXPECT_EQ(Packet(aPacket_CreateWithData(0x02, 29, data)), nullptr);
  EXPECT_EQ(Packet(aPacket_CreateWithData(0x02, 3, nullptr)), nullptr);
  EXPECT_EQ(Packet(aPacket_CreateWithData(0x02, 0, nullptr)), nullptr);

  Packet empty(aPacket_CreateWithData(0x02, 0, data));
  ASSERT_NE(empty, nullptr);
  // A packet with no data still counts its two header bytes.
  EXPECT_EQ(empty->count, 2);
  EXPECT_TRUE(aPacket_IsComplete(empty.get()));

  Packet full(aPacket_CreateWithData(0x02, 28, data));
  ASSERT_NE(full, nullptr);
  // 28 data bytes plus 2 header bytes give the 30-byte maximum.
  EXPECT_EQ(full->count, 30);
  EXPECT_EQ(wire(full.get()).size(), 30u);
}

TEST(Packet, CopyIsIndependentAndInvalidPacketsAreRefused) {
  Packet original = make(0x04, {1, 2, 3});
  Packet copy(aPacket_Copy(original.get()));
  ASSERT_NE(copy, nullptr);
  // Changing the original after the copy must not show in the copy's bytes.
  original->data[0] = 0x55;
  EXPECT_EQ(wire(copy.get()), (Bytes{0x04, 3, 1, 2, 3}));

  // With a bad check, every call refuses the packet: the copy is null, IsComplete is false, GetCmd
  // reports aErrPacket, and the others report aErrParam.
  original->check = 0x1234;  // not a live packet
  uint8_t out[30];
  uint8_t value = 0;
  EXPECT_EQ(Packet(aPacket_Copy(original.get())), nullptr);
  EXPECT_EQ(aPacket_AddByte(original.get(), 1), aErrParam);
  EXPECT_EQ(aPacket_Reset(original.get()), aErrParam);
  EXPECT_FALSE(aPacket_IsComplete(original.get()));
  EXPECT_EQ(aPacket_GetBytes(original.get(), out, sizeof(out), nullptr), aErrParam);
  EXPECT_EQ(aPacket_GetCmd(original.get(), &value), aErrPacket);
  aPacket* raw = original.get();
  EXPECT_EQ(aPacket_Destroy(&raw), aErrParam);
  original->check = aPACKETCHECK;  // let the fixture release it
}

TEST(Packet, GetBytesChecksCapacity) {
  Packet packet = make(0x02, {3, 0x48, 0xA5});
  uint8_t out[5] = {};
  size_t size = 99;
  // The 5-byte packet does not fit in 4 bytes: aErrOverrun, with size left untouched.
  EXPECT_EQ(aPacket_GetBytes(packet.get(), out, 4, &size), aErrOverrun);
  EXPECT_EQ(size, 99u);
  // A null output buffer is refused even when the capacity would fit.
  EXPECT_EQ(aPacket_GetBytes(packet.get(), nullptr, 5, &size), aErrParam);
  EXPECT_EQ(aPacket_GetBytes(packet.get(), out, 5, &size), aErrNone);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x02, 3, 3, 0x48, 0xA5}));
}

// The command comes from data[0], the option from data[1] and the index from data[2]; each needs
// its byte to be present, otherwise aErrPacket is returned and value is not written.
TEST(Packet, CommandOptionAndIndexFields) {
  typedef aErr (*Getter)(const aPacket*, uint8_t*);
  struct Case {
    const char* what;
    Getter get;
    Bytes data;
    aErr result;
    uint8_t value;
  } cases[] = {
      {"command", aPacket_GetCmd, {0x03}, aErrNone, 0x03},
      {"command of length 0", aPacket_GetCmd, {}, aErrPacket, 0},
      {"option drops the operation bits", aPacket_GetOption, {0x03, 0xC8}, aErrNone, 8},
      {"option of length 1", aPacket_GetOption, {0x03}, aErrPacket, 0},
      {"index drops the flag bits", aPacket_GetIndex, {0x03, 0x48, 0xA5}, aErrNone, 5},
      {"index of length 2", aPacket_GetIndex, {0x03, 0x48}, aErrPacket, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives the empty case a non-null data pointer, which aPacket_CreateWithData requires.
    uint8_t storage[1] = {0};
    Packet packet(aPacket_CreateWithData(0x02, (uint8_t)c.data.size(),
                                         c.data.empty() ? storage : c.data.data()));
    uint8_t value = 0;
    EXPECT_EQ(c.get(packet.get(), &value), c.result);
    // value starts at 0, so failed calls are shown not to write it.
    EXPECT_EQ(value, c.value);
    // A null output pointer is a parameter error even when the packet is long enough.
    EXPECT_EQ(c.get(packet.get(), nullptr), aErrParam);
  }
}

TEST(Packet, DestroyClearsTheHandle) {
  aPacket* packet = aPacket_Create();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(aPacket_Destroy(&packet), aErrNone);
  EXPECT_EQ(packet, nullptr);
  // packet is now null, which is refused like a null pointer-to-pointer.
  EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

TEST(UEI, BigEndianValues) {
  uint8_t buffer[8] = {};
  // Values are stored most significant byte first: 258 becomes 00 00 01 02.
  aUEI_StoreInt(buffer, 258);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 0, 1, 2}));
  EXPECT_EQ(aUEI_RetrieveInt(buffer), 258u);
  aUEI_StoreShort(buffer, 0xFF01);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xFF, 0x01}));
  const uint8_t high[2] = {0xFF, 0x01};
  EXPECT_EQ(aUEI_RetrieveShort(high), 65281);

  uint8_t words[8] = {0x12, 0x34, 0x56, 0x78, 0x80, 0, 0, 1};
  // Turns two 4-byte big-endian words in place into host-order integers: 12 34 56 78 reads back as
  // 0x12345678, and 80 00 00 01 as 0x80000001.
  aUEI_ModifyIntBuffer(words, 2);
  uint32_t host[2];
  // memcpy reads the words without relying on the byte array's alignment.
  memcpy(host, words, sizeof(host));
  EXPECT_EQ(host[0], 0x12345678u);
  EXPECT_EQ(host[1], 0x80000001u);
}

TEST(UEI, ValueRequestsEncodeTheirType) {
  uei request = {};
  request.module = 2;
  request.command = 3;
  request.option = 0x88;
  request.specifier = 0x20;
  request.type = ueiTypeInt;
  request.value.intVal = 258;
  Packet packet(aUEI_CreatePacket(&request));
  ASSERT_NE(packet, nullptr);
  // The length byte 7 counts the three header bytes (command, option, specifier) plus the four
  // big-endian value bytes.
  EXPECT_EQ(wire(packet.get()), (Bytes{0x02, 0x07, 0x03, 0x88, 0x20, 0x00, 0x00, 0x01, 0x02}));

  struct Case {
    ueiType type;
    uint8_t plainLength;
    uint8_t subindexLength;
  } cases[] = {{ueiTypeVoid, 3, 4}, {ueiTypeByte, 4, 5}, {ueiTypeShort, 5, 6}, {ueiTypeInt, 7, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    request.type = c.type;
    // Clearing raw before setting shortVal fixes every byte of the union; only the byte case then
    // overrides it with byteVal.
    request.value.raw = 0;
    request.value.shortVal = 0x0102;
    if (c.type == ueiTypeByte) request.value.byteVal = 0x7E;
    Packet plain(aUEI_CreatePacket(&request));
    Packet sub(aUEI_CreateSubindexPacket(&request, 9));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(plain->length, c.plainLength);
    EXPECT_EQ(sub->length, c.subindexLength);
    // The subindex form puts the subindex at data[3], just after the header.
    EXPECT_EQ(sub->data[3], 9);
    // The value sits right after the header in both forms.
    EXPECT_EQ(Bytes(plain->data + 3, plain->data + plain->length),
              Bytes(sub->data + 4, sub->data + sub->length));
  }
  request.type = ueiTypeBytes;
  // Byte sequences are refused here; they go through aUEI_CreateSequencePacket. A null request is
  // refused too.
  EXPECT_EQ(Packet(aUEI_CreatePacket(&request)), nullptr);
  EXPECT_EQ(Packet(aUEI_CreatePacket(nullptr)), nullptr);
}

TEST(UEI, ByteSequencesSplitIntoNumberedPackets) {
  struct Case {
    size_t bytes;
    std::vector<uint8_t> lengths;
    std::vector<uint8_t> sequenceBytes;
  } cases[] = {
      {0, {4}, {0x00}},
      {24, {28}, {0x00}},
      {25, {28, 5}, {0x80, 0x01}},
      {50, {28, 28, 6}, {0x80, 0x81, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes payload = withData({}, c.bytes, 10);
    uei request = {};
    request.module = 4;
    request.command = 0x5D;
    request.option = 0x8A;
    request.specifier = 0x21;
    request.type = ueiTypeBytes;
    request.value.bufPtr = payload.data();
    request.length = payload.size();
    ASSERT_EQ(aUEI_GetSequencePacketCount(request.length), c.lengths.size());
    Bytes joined;
    for (size_t k = 0; k < c.lengths.size(); k++) {
      Packet packet(aUEI_CreateSequencePacket(&request, k));
      ASSERT_NE(packet, nullptr);
      EXPECT_EQ(packet->length, c.lengths[k]);
      EXPECT_EQ(Bytes(packet->data, packet->data + 3), (Bytes{0x5D, 0x8A, 0x21}));
      // The sequence byte's high bit marks a following packet and its low bits give the number: 50
      // bytes give 0x80, 0x81, 0x02.
      EXPECT_EQ(packet->data[packet->length - 1], c.sequenceBytes[k]);
      EXPECT_EQ(aUEI_getBytesSequence(packet.get()), k);
      EXPECT_EQ(aUEI_getBytesContinue(packet.get()), k + 1 < c.lengths.size());
      // Only the 28-byte packets count as full here.
      EXPECT_EQ(aUEI_getBytesFullPacket(packet.get()), packet->length >= 27);
      // The bytes between the header and the sequence byte, joined in order, must rebuild the
      // payload.
      joined.insert(joined.end(), packet->data + 3, packet->data + packet->length - 1);
    }
    EXPECT_EQ(joined, payload);
    // An index past the last packet returns null.
    EXPECT_EQ(Packet(aUEI_CreateSequencePacket(&request, c.lengths.size())), nullptr);
  }
}

TEST(UEI, SequenceNumbersWrapAfter127) {
  // 130 packets of 24 bytes; module, command and the other fields stay zero from the value
  // initialization.
  Bytes payload(24 * 130, 0xAB);
  uei request = {};
  request.type = ueiTypeBytes;
  request.value.bufPtr = payload.data();
  request.length = payload.size();
  Packet p127(aUEI_CreateSequencePacket(&request, 127));
  Packet p128(aUEI_CreateSequencePacket(&request, 128));
  Packet last(aUEI_CreateSequencePacket(&request, 129));
  // The sequence byte of a full packet sits at data[27]; packet 127 is 0x80 | 127, packet 128's
  // number wraps to 0, and the last packet has no continue bit.
  EXPECT_EQ(p127->data[27], 0xFF);
  EXPECT_EQ(p128->data[27], 0x80);
  EXPECT_EQ(last->data[27], 0x01);
}

TEST(UEI, PayloadClassification) {
  // A null packet answers false or 0 to every query.
  EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
  EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
  EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
  EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
  const uint8_t notUEI[] = {0, 1, 2, 4, 8, 9, 0x17, 0x18, 0x49, 0x5E, 0x5F, 0xAD, 0xAF};
  // Every command byte is tried: the listed ones are the only ones classed as not UEI, and the two
  // functions always disagree.
  for (int command = 0; command < 256; command++) {
    bool listed = std::find(std::begin(notUEI), std::end(notUEI), command) != std::end(notUEI);
    Packet packet = make(2, {(uint8_t)command, 0, 0});
    EXPECT_EQ(aUEI_isNotUEIPayload(packet.get()), listed) << command;
    EXPECT_EQ(aUEI_isUEIPayload(packet.get()), !listed) << command;
  }
}

TEST(UEI, StreamPackets) {
  // Command 3, option 0x07 (value), specifier 0x45 (stream, index 5), type 2.
  Bytes sample = {3, 0x07, 0x45, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0x12, 0x34, 0};
  // Makes sure the short case below really has 14 bytes.
  ASSERT_EQ(sample.size(), 15u);
  struct Case {
    const char* what;
    Bytes data;
    bool stream;
  } cases[] = {
      {"16-bit sample", sample, true},
      {"one byte short of a sample", Bytes(sample.begin(), sample.begin() + 14), true},
      {"length 4", {3, 0x07, 0x45, 2}, false},
      {"get request", {3, 0x47, 0x45, 2, 0}, false},
      {"no stream bit", {3, 0x07, 0x05, 2, 0}, false},
      {"not a UEI command", {0x49, 0x07, 0x45, 2, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packet packet = make(2, c.data);
    EXPECT_EQ(aUEI_isStreamPacket(packet.get()), c.stream);
  }
}

TEST(UEI, ReplyMatching) {
  uei base = {};
  base.module = 6;
  base.command = 3;
  base.option = 0x08;
  base.specifier = 1;
  base.type = ueiTypeBytes;
  // A recognizable pattern shows whether a match wrote the value.
  base.value.raw = 0x5A5A5A5A5A5A5A5Aull;
  // A reply matches when its address equals the module and its command, option (all bits) and
  // index agree; a match sets the type from the value length (0, 1, 2 or 4 bytes), and other
  // lengths leave type and value as they were.
  struct Case {
    const char* what;
    uint8_t address;
    Bytes data;
    bool matches;
    ueiType type;
    uint64_t value;  // raw 8-byte overlay compared through the matching member
    uint8_t specifier;
  } cases[] = {
      {"void reply", 6, {3, 0x08, 0x21}, true, ueiTypeVoid, 0, 1},
      {"byte reply", 6, {3, 0x08, 0x01, 0x7F}, true, ueiTypeByte, 0x7F, 1},
      {"short reply", 6, {3, 0x08, 0x01, 0x12, 0x34}, true, ueiTypeShort, 0x1234, 1},
      {"int reply", 6, {3, 0x08, 0x01, 0, 0, 1, 2}, true, ueiTypeInt, 258, 1},
      {"other length leaves the value", 6, {3, 0x08, 0x01, 1, 2, 3}, true, ueiTypeBytes, 0, 1},
      {"error reply", 6, {3, 0x08, 0x81, 13}, true, ueiTypeBytes, 13, 0x81},
      {"other module", 8, {3, 0x08, 0x01, 1}, false, ueiTypeBytes, 0, 1},
      {"other command", 6, {4, 0x08, 0x01, 1}, false, ueiTypeBytes, 0, 1},
      {"other option", 6, {3, 0xC8, 0x01, 1}, false, ueiTypeBytes, 0, 1},
      {"other index", 6, {3, 0x08, 0x02, 1}, false, ueiTypeBytes, 0, 1},
      {"too short", 6, {3, 0x08}, false, ueiTypeBytes, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uei record = base;
    Packet packet = make(c.address, c.data);
    // A non-matching or too-short packet leaves the record unchanged.
    EXPECT_EQ(aUEI_MatchReply(packet.get(), &record), c.matches);
    EXPECT_EQ(record.type, c.type);
    EXPECT_EQ(record.specifier, c.specifier);
    switch (c.type) {
      case ueiTypeByte: EXPECT_EQ(record.value.byteVal, c.value); break;
      case ueiTypeShort: EXPECT_EQ(record.value.shortVal, c.value); break;
      case ueiTypeInt: EXPECT_EQ(record.value.intVal, c.value); break;
      case ueiTypeBytes:
        // An error reply keeps type Bytes, copies the specifier, and puts the error code in
        // byteVal.
        if (c.specifier & ueiREPLY_ERROR) {
          EXPECT_EQ(record.value.byteVal, c.value);
        } else {
          EXPECT_EQ(record.value.raw, base.value.raw);
        }
        break;
      default: break;
    }
  }
  // A null packet never matches.
  EXPECT_FALSE(aUEI_MatchReply(nullptr, &base));
}

}  // namespace
