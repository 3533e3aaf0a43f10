#pragma once
// UDP multicast sockets: a sender to a group and port through one interface,
// or a receiver of a group and port on one interface. Receivers bind their port
// exclusively, so opening a second receiver on a port in use fails; that is how
// the local sharing-server slots are told apart.
#include <cstddef>
#include <cstdint>

struct aMulticast;

// Addresses are IPv4 in network byte order; an interface of 0 means 127.0.0.1.
// Multicast TTL 1, loopback on, 1 s receive time-out. nullptr on any failure.
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool sender);

// Bytes sent; -2 for no object, -3 for a receiver, -1 when sending fails.
int aMulticast_Send(aMulticast* multicast, const void* data, size_t length);

// Bytes of one datagram (at most size are kept); -2 for no object, -3 for a
// sender, -1 on failure or time-out.
int aMulticast_Receive(aMulticast* multicast, void* buffer, size_t size);

// The socket's descriptor, for waiting on it beside other sources; -1 for none.
int aMulticast_GetDescriptor(const aMulticast* multicast);

// Closes and releases *multicast and clears the handle; 0, or -2 for none.
int aMulticast_Destroy(aMulticast** multicast);
