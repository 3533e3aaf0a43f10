#pragma once
// Discovery over the network: TCP/IP devices that answer a UDP multicast
// request, and devices shared by sharing servers (found through the local
// multicast slots or through discovery beacons), plus the host's IPv4
// interfaces. All addresses are IPv4 in network byte order.
#include <cstddef>
#include <cstdint>

#include "aDiscovery.h"

// Text of the discovery beacon that searchers publish and servers wait for.
#define DISCOVERY_BEACON_FILTER "Quorvelle2-Discovery"

// Fills array with up to capacity IPv4 addresses of the host's interfaces (as
// CZMQ lists them: up, broadcast-capable, not loopback); returns their number,
// 0 for no array.
int aDiscovery_GetIPv4Interfaces(uint32_t* array, int capacity);

// Writes the dotted text of address into buffer (cleared first); returns the
// text length, 0 when size is below 16 or the conversion fails.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

// Devices shared by sharing servers: the local slots when networkInterface is 0
// or 127.0.0.1 (or the host has no interface), otherwise beacons on that
// interface. Returns the number of devices the callback accepted.
uint8_t aDiscovery_Enumerate_aNexoModules(aDiscoveryModuleFoundProc callback, void* ref,
                                          uint32_t networkInterface);

// Devices with their own network interface, answering the multicast request on
// networkInterface (0 or 127.0.0.1: every interface of the host). Lasts until
// no answer came for 2 s. Returns the number of devices the callback accepted.
uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* ref,
                                         uint32_t networkInterface);
