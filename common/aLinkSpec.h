#pragma once
// The 128-byte link specifier: names one device and how to reach it.
// It travels between processes in discovery messages, so its layout is fixed
// (little-endian integers; unused bytes zero).
#include <cstddef>
#include <cstdint>

#include "aDefs.h"
#include "aError.h"

struct linkSpec {
  linkType type;                // offset 0
  uint32_t serialNumber;        // offset 4
  uint32_t module;              // offset 8
  uint32_t router;              // offset 12
  uint32_t routerSerialNumber;  // offset 16
  uint32_t model;               // offset 20
  uint32_t address;             // offset 24: USB serial, IPv4 in network order, or baud rate
  union {
    uint32_t port;              // offset 28: TCP port in the low 16 bits
    char portName[100];         // offset 28: serial device name, NUL-terminated
  } t;
};

static_assert(sizeof(linkSpec) == 128, "linkSpec is 128 bytes");
static_assert(offsetof(linkSpec, type) == 0, "layout");
static_assert(offsetof(linkSpec, serialNumber) == 4, "layout");
static_assert(offsetof(linkSpec, module) == 8, "layout");
static_assert(offsetof(linkSpec, router) == 12, "layout");
static_assert(offsetof(linkSpec, routerSerialNumber) == 16, "layout");
static_assert(offsetof(linkSpec, model) == 20, "layout");
static_assert(offsetof(linkSpec, address) == 24, "layout");
static_assert(offsetof(linkSpec, t) == 28, "layout");
static_assert(sizeof(linkType) == 4, "linkType is 32-bit");

// A new zeroed specifier of the given kind; nullptr when memory cannot be had.
linkSpec* aLinkSpec_Create(linkType type);
// A new byte-for-byte copy; nullptr when memory cannot be had.
linkSpec* aLinkSpec_Copy(linkSpec spec);
// Releases *spec and clears the caller's handle; aErrParam when already none.
aErr aLinkSpec_Destroy(linkSpec** spec);
