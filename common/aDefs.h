#pragma once
// Transport kinds and model names shared by the library and the updater.
#include <cstdint>

// Values are stored in link specifiers and exchanged in discovery messages.
enum linkType : uint32_t {
  linkTypeUnset = 0,
  linkTypeUSB = 1,
  linkTypeTCPIP = 2,
  linkTypeSerial = 3,
  linkTypeANexo = 4,
  linkTypeANexoUSB = 5,
  linkTypeANexoTCPIP = 6,
  linkTypeANexoSerial = 7,
};

// True for the shared kinds 4 to 7.
inline bool isANEXO(uint32_t type) { return type >= linkTypeANexo && type <= linkTypeANexoSerial; }

// Display name of a model code, or "Unknown".
const char* aDefs_GetModelName(uint32_t model);
