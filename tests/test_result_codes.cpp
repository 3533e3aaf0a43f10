// Result codes, link specifiers and model names.
#include <gtest/gtest.h>

#include <cstring>

#include "aDefs.h"
#include "aError.h"
#include "aLinkSpec.h"

TEST(ResultCodes, NamesAndDescriptions) {
  EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
  EXPECT_STREQ(aError_GetErrorText(aErrNotReady), "aErrNotReady");
  // Every tried code from 34 up, including the largest 32-bit value, falls back to the same
  // unknown name.
  for (aErr code : {34u, 35u, 1000u, 0xFFFFFFFFu})
    EXPECT_STREQ(aError_GetErrorText(code), "aErrUnknown") << code;
  // Descriptions are compared byte for byte, so any change to their text breaks these checks.
  EXPECT_STREQ(aError_GetErrorDescription(27), "Quorvelle command to short");
  EXPECT_STREQ(aError_GetErrorDescription(11), "Not ready, no bytes available");
  EXPECT_STREQ(aError_GetErrorDescription(1000), "Unknown error");
}

TEST(ModelNames, DefinedAndUnknownCodes) {
  const struct { uint32_t code; const char* name; } cases[] = {
      {4, "Kitrova"}, {5, "Larveshan"}, {13, "Mossulintor"}, {19, "Saffiron"},
      {25, "Zephrinalotte"}, {26, "Brin"}, {27, "Calveska"},
      {0, "Unknown"}, {3, "Unknown"}, {6, "Unknown"}, {12, "Unknown"}, {28, "Unknown"},
      {0xFFFFFFFF, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(aDefs_GetModelName(c.code), c.name) << c.code;
}

TEST(LinkTypes, SharedKinds) {
  // Among types 0 to 8, only 4 through 7 count as ANEXO kinds.
  for (uint32_t t = 0; t < 9; t++) EXPECT_EQ(isANEXO(t), t >= 4 && t <= 7) << t;
}

TEST(LinkSpec, CreateIsZeroedExceptType) {
  linkSpec* spec = aLinkSpec_Create(linkTypeTCPIP);
  ASSERT_NE(spec, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(spec);
  // Byte 0 is the type, 2 for TCP/IP, and the remaining 127 bytes must be zero.
  EXPECT_EQ(bytes[0], 2);
  for (int i = 1; i < 128; i++) EXPECT_EQ(bytes[i], 0) << i;
  // Destroy clears the caller's pointer, so a second call sees null and fails with aErrParam, as a
  // null handle does.
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
  EXPECT_EQ(spec, nullptr);
  EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
  EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
}

TEST(LinkSpec, TcpLayoutIsLittleEndianWithNetworkOrderAddress) {
  linkSpec* spec = aLinkSpec_Create(linkTypeTCPIP);
  ASSERT_NE(spec, nullptr);
  const uint8_t ip[4] = {192, 168, 1, 20};
  memcpy(&spec->address, ip, 4);
  spec->t.port = 8000;
  spec->serialNumber = 0x40F5849A;
  linkSpec* copy = aLinkSpec_Copy(*spec);
  ASSERT_NE(copy, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(copy);
  // The address sits at offset 24 as stored, then port 8000 (0x1F40) low byte first as 0x40, 0x1F,
  // then two zero bytes.
  const uint8_t expect[] = {192, 168, 1, 20, 0x40, 0x1F, 0, 0};
  EXPECT_EQ(memcmp(bytes + 24, expect, 8), 0);
  const uint8_t serial[] = {0x9A, 0x84, 0xF5, 0x40};
  // The serial number at offset 4 is stored least significant byte first.
  EXPECT_EQ(memcmp(bytes + 4, serial, 4), 0);
  aLinkSpec_Destroy(&copy);
  aLinkSpec_Destroy(&spec);
}

TEST(LinkSpec, SerialPortNameOverlaysPort) {
  linkSpec spec{};
  spec.type = linkTypeSerial;
  strcpy(spec.t.portName, "/dev/ttyUSB0");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
  // The port name starts at offset 28, where the TCP port lives; the 13 bytes include the
  // terminator.
  EXPECT_EQ(memcmp(bytes + 28, "/dev/ttyUSB0", 13), 0);
}
