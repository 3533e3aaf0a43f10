// Packed firmware version numbers and the library version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aVersion.h"

// Each row gives a version, the packed word expected from it, whether that word counts as legacy,
// and the fields parsed back. The rows show 2.14.255 still packed in legacy form and 2.15.0 not.
TEST(Version, PackChoosesPackingAndParsesBack) {
  const struct {
    uint8_t major, minor, patch;
    uint32_t packed;
    bool legacy;
    uint32_t pmajor, pminor, ppatch;
  } cases[] = {
      {2, 12, 3, 0x2C000003, true, 2, 12, 3},
      {2, 14, 255, 0x2E0000FF, true, 2, 14, 255},
      {2, 15, 0, 0x2F020F00, false, 2, 15, 0},
      {3, 0, 7, 0x2F030007, false, 3, 0, 7},
      {255, 255, 255, 0x2FFFFFFF, false, 255, 255, 255},
      {0, 0, 0, 0, true, 0, 0, 0},
      // The legacy minor has 4 bits: 20 keeps only 4.
      {1, 20, 44, 0x1400002C, true, 1, 4, 44},
  };
  // SCOPED_TRACE labels every failure inside this row with the version being packed.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch));
    uint32_t packed = aVersion_Pack(c.major, c.minor, c.patch);
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(aVersion_IsLegacyFormat(packed), c.legacy);
    EXPECT_EQ(aVersion_ParseMajor(packed), c.pmajor);
    EXPECT_EQ(aVersion_ParseMinor(packed), c.pminor);
    EXPECT_EQ(aVersion_ParsePatch(packed), c.ppatch);
  }
}

// The legacy form is decided from the packed word alone: these checks put every word below
// 0x2F000000 in the legacy form.
TEST(Version, LegacyRuleAtTheBoundary) {
  EXPECT_TRUE(aVersion_IsLegacyFormat(0x1FFFFFFF));
  EXPECT_TRUE(aVersion_IsLegacyFormat(0x2E000000));
  EXPECT_FALSE(aVersion_IsLegacyFormat(0x2F000000));
  EXPECT_FALSE(aVersion_IsLegacyFormat(0x30000000));
  // A legacy patch spans 24 bits.
  EXPECT_EQ(aVersion_ParseMajor(0x1500ABCD), 1u);
  // In 0x1500ABCD the top nibble gives major 1, the next nibble gives minor 5, and the low 24 bits
  // give patch 0xABCD, which is 43981.
  EXPECT_EQ(aVersion_ParseMinor(0x1500ABCD), 5u);
  EXPECT_EQ(aVersion_ParsePatch(0x1500ABCD), 43981u);
}

TEST(Version, ParseStringFormatsAndCutsSafely) {
  char buf[32];
  // The return value is the length of the text without its terminator: "2.12.3" has 6 characters.
  EXPECT_EQ(aVersion_ParseString(aVersion_Pack(2, 12, 3), buf, sizeof buf), 6u);
  EXPECT_STREQ(buf, "2.12.3");
  EXPECT_EQ(aVersion_ParseString(0x1500ABCD, buf, sizeof buf), 9u);
  EXPECT_STREQ(buf, "1.5.43981");

  // The buffer is filled with 'x' so the check proves the call wrote its own terminator. Five
  // bytes hold four characters plus the terminator, and the call returns the characters it wrote,
  // not the full length.
  char small[5];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(aVersion_ParseString(0x2F030007, small, sizeof small), 4u);
  EXPECT_STREQ(small, "3.0.");
  // A null buffer gets nothing written and returns 0.
  EXPECT_EQ(aVersion_ParseString(0x2F030007, nullptr, 10), 0u);
}

// The first three arguments are the version and the last three are the minimum. Major is compared
// first, then minor, then patch, so 2.11.0 passes against 2.10.200.
TEST(Version, IsAtLeastCompare) {
  EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 10, 4));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 10, 5));
  EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 11, 0, 2, 10, 200));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 9, 255, 2, 10, 0));
  EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 255, 255));
  EXPECT_FALSE(aVersion_IsAtLeastCompare(1, 255, 255, 2, 0, 0));
}

// The library reports 2.12.3, and repeated GetString calls return the same pointer.
TEST(Version, LibraryVersion) {
  EXPECT_EQ(aVersion_GetMajor(), 2);
  EXPECT_EQ(aVersion_GetMinor(), 12);
  EXPECT_EQ(aVersion_GetPatch(), 3);
  const char* first = aVersion_GetString();
  EXPECT_STREQ(first, "2.12.3");
  EXPECT_EQ(aVersion_GetString(), first);
  EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 3));
  EXPECT_TRUE(aVersion_IsAtLeast(2, 10, 200));
  EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 4));
  EXPECT_FALSE(aVersion_IsAtLeast(2, 13, 0));
}

// A feature name must match exactly, case included; an empty or null name gives false.
TEST(Version, Features) {
  EXPECT_TRUE(aVersion_HasFeature("VERSION"));
  EXPECT_FALSE(aVersion_HasFeature("version"));
  EXPECT_FALSE(aVersion_HasFeature("VERSIONS"));
  EXPECT_FALSE(aVersion_HasFeature(""));
  EXPECT_FALSE(aVersion_HasFeature(nullptr));

  // The list belongs to the caller and is released with DestroyFeatureList, which sets the pointer
  // to null.
  char* list = aVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list), "VERSION - Version Query API");
  aVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
  aVersion_DestroyFeatureList(&list);  // a second release is harmless
}
