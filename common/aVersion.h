#pragma once
// Packed firmware version numbers and the device library's own version.
//
// Two packings share one 32-bit number:
//   legacy:  major in bits 31-28, minor in bits 27-24, patch in bits 23-0
//   current: 0x2F in bits 31-24, then 8-bit major, minor and patch
// A current number is never mistaken for a legacy one because its top byte
// is always 0x2F, which the legacy rule excludes.
#include <cstddef>
#include <cstdint>

#define aVERSION_MAJOR 2
#define aVERSION_MINOR 12
#define aVERSION_PATCH 3
#define aVERSION_PHASE "."

// True when the number uses the legacy packing.
bool aVersion_IsLegacyFormat(uint32_t packed);
uint32_t aVersion_ParseMajor(uint32_t packed);
uint32_t aVersion_ParseMinor(uint32_t packed);
uint32_t aVersion_ParsePatch(uint32_t packed);
// Writes "major.minor.patch" into buffer (cut to size, always terminated when
// size > 0) and returns the number of characters written.
size_t aVersion_ParseString(uint32_t packed, char* buffer, size_t size);
// Packs a version, choosing the current packing only when the legacy one
// cannot hold it (major above 2, or 2 with minor above 14).
uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
// True when the reference version is at least the other one.
bool aVersion_IsAtLeastCompare(uint8_t refMajor, uint8_t refMinor, uint8_t refPatch,
                               uint8_t major, uint8_t minor, uint8_t patch);

uint8_t aVersion_GetMajor(void);
uint8_t aVersion_GetMinor(void);
uint8_t aVersion_GetPatch(void);
// "2.12.3"; the text is static and stays valid for the life of the process.
const char* aVersion_GetString(void);
// Whether this library is at least the given version.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

// Whether the library offers a feature of exactly this name.
bool aVersion_HasFeature(const char* name);
// A new text "NAME - Description" per feature, joined by "\n"; the caller
// releases it with aVersion_DestroyFeatureList. nullptr when out of memory.
char* aVersion_GetFeatureList(void);
// Releases the list and clears the caller's pointer.
void aVersion_DestroyFeatureList(char** list);
