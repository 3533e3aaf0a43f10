#pragma once
// Device discovery: enumeration of reachable Quorvelle devices by transport
// kind, and lookups of one device.
#include <cstdint>

#include "aDefs.h"
#include "aLinkSpec.h"

// Called once per device found. spec lives only for the call (copy it to keep
// it); set *accepted when the device is kept or counted; return false to stop
// the enumeration after this device.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* accepted, void* ref);

// Network interface value meaning "no particular interface" (127.0.0.1 as stored).
#define aDISCOVERY_ANY_INTERFACE 0x0100007FU

// Hands every device of the transport kind to callback; returns how many the
// callback accepted (modulo 256). Kinds without enumeration, or no callback, give 0.
// Any thread; TCP/IP enumerations of one process take turns (their answers
// all come to one port), so one may wait for another to end.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface);

// A new specifier (release with aLinkSpec_Destroy) of the first device with
// that serial number, or nullptr.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// A new specifier of the first device with a nonzero serial number, or nullptr.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
