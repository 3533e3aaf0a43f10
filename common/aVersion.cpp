/*
 * Decodes and builds packed 32-bit firmware versions and reports this library's own version and
 * features. Each parse function first asks aVersion_IsLegacyFormat which packing a number uses,
 * then takes its fields by that packing, and aVersion_Pack picks a packing that the same test
 * recognises. The version text is built once; features come from a fixed table searched by exact
 * name and copied into a new heap text that the caller frees.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct Feature {
  const char* name;
  const char* description;
};

const Feature FEATS[] = {
    {"VERSION", "Version Query API"},
};
const size_t NUM_FEATS = sizeof(FEATS) / sizeof(FEATS[0]);

}  // namespace

bool aVersion_IsLegacyFormat(uint32_t packed) {
  uint32_t top = packed >> 28;
  uint32_t next = (packed >> 24) & 0xF;
  // Example: 0x2C000003 has top 2 and next 12, so it is legacy (2.12.3); 0x2F030100 has next 15,
  // so it is current (3.1.0).
  return top < 2 || (top == 2 && next < 15);
}

uint32_t aVersion_ParseMajor(uint32_t packed) {
  return aVersion_IsLegacyFormat(packed) ? packed >> 28 : (packed >> 16) & 0xFF;
}

uint32_t aVersion_ParseMinor(uint32_t packed) {
  return aVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0xF : (packed >> 8) & 0xFF;
}

uint32_t aVersion_ParsePatch(uint32_t packed) {
  return aVersion_IsLegacyFormat(packed) ? packed & 0xFFFFFF : packed & 0xFF;
}

size_t aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  int n = snprintf(buffer, size, "%u.%u.%u", aVersion_ParseMajor(packed),
                   aVersion_ParseMinor(packed), aVersion_ParsePatch(packed));
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // Report what is actually in the buffer, so a cut text is never overrun.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
  // Pack(3, 1, 0) takes the current packing: 0x2F000000 + 0x30000 + 0x100 = 0x2F030100; Pack(2,
  // 12, 3) stays legacy: 0x20000000 + 0x0C000000 + 3 = 0x2C000003.
  if (major > 2 || (major == 2 && minor > 14))
    return 0x2F000000u + (uint32_t(major) << 16) + (uint32_t(minor) << 8) + patch;
  return (uint32_t(major) << 28) + (uint32_t(minor % 16) << 24) + patch;
}

bool aVersion_IsAtLeastCompare(uint8_t refMajor, uint8_t refMinor, uint8_t refPatch,
                               uint8_t major, uint8_t minor, uint8_t patch) {
  // Compared field by field, major first; equal versions count as at least.
  if (refMajor != major) return refMajor > major;
  if (refMinor != minor) return refMinor > minor;
  return refPatch >= patch;
}

uint8_t aVersion_GetMajor(void) { return aVERSION_MAJOR; }
uint8_t aVersion_GetMinor(void) { return aVERSION_MINOR; }
uint8_t aVersion_GetPatch(void) { return aVERSION_PATCH; }

const char* aVersion_GetString(void) {
  static char text[15];
  static std::once_flag once;
  // call_once lets concurrent first callers share one formatting of the text.
  std::call_once(once, [] {
    snprintf(text, sizeof text, "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE,
             aVERSION_PATCH);
  });
  return text;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
  return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor,
                                   patch);
}

bool aVersion_HasFeature(const char* name) {
  if (!name) return false;
  for (size_t i = 0; i < NUM_FEATS; i++)
    if (strcmp(name, FEATS[i].name) == 0) return true;
  return false;
}

char* aVersion_GetFeatureList(void) {
  std::string list;
  for (size_t i = 0; i < NUM_FEATS; i++) {
    if (i) list += "\n";
    list += FEATS[i].name;
    list += " - ";
    list += FEATS[i].description;
  }
  // Copied into malloc'd memory so aVersion_DestroyFeatureList can release it with free; the items
  // have no trailing newline.
  char* text = static_cast<char*>(malloc(list.size() + 1));
  if (text) memcpy(text, list.c_str(), list.size() + 1);
  return text;
}

void aVersion_DestroyFeatureList(char** list) {
  if (!list) return;
  free(*list);
  *list = nullptr;
}
