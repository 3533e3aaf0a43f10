/*
 * Wraps one IPv4 UDP socket that either sends to a multicast group or receives from one. Create
 * turns the interface address, group address and port into socket addresses through getaddrinfo,
 * then opens the socket, binds a receiver, joins the group and sets the send interface, a TTL of
 * 1, a one-second receive time-out and loopback. Any failure on that path destroys the half-built
 * object and returns null. Send and Receive answer -2 for an invalid handle, -3 for the wrong mode
 * and -1 for a socket error; Destroy closes the socket, clears the check word and nulls the
 * caller's pointer.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "aTrace.h"

// Marks a live object: aVALIDMULTICAST compares against it, and Destroy zeroes it before freeing.
#define aMULTICASTCHECK 0x3C3C

struct aMulticast {
  uint16_t check;
  int socket;
  // Destination of every send and the group joined; its sin_addr goes into the membership request.
  sockaddr_in group;
  sockaddr_in bind;
  sockaddr_in interface;
  int mode;  // 1 sender, 0 receiver
};

namespace {

constexpr int kSender = 1;
// Set as SO_RCVTIMEO, so a Receive with no datagram for a second returns -1 instead of blocking.
constexpr int kReceiveTimeoutMS = 1000;

bool aVALIDMULTICAST(const aMulticast* m) {
  return m != nullptr && m->check == aMULTICASTCHECK;
}

// Resolves a numeric address and port (UDP) into out; the getaddrinfo code.
int sResolve(const char* host, const char* port, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host == nullptr ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, port, &hints, &found);
  if (rc != 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "Invalid address %s, getaddrinfo failed: %d\n",
                    host ? host : "(any)", rc);
    return rc;
  }
  memcpy(out, found->ai_addr, sizeof *out);
  freeaddrinfo(found);
  return 0;
}

// The failure text is a format that must take exactly one int, the errno.
int sSetOption(int fd, int level, int name, const void* value, socklen_t size, const char* failure) {
  if (setsockopt(fd, level, name, value, size) == 0) return 0;
  aQuorvelleTrace(aDEBUG_MULTICAST, failure, errno);
  return -1;
}

int _setReuse(int fd, int on) {
  return sSetOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, "Failed to set reuse %d\n");
}

int _joinMulticastGroup(int fd, const sockaddr_in& group, const sockaddr_in& interface) {
  ip_mreq request{};
  request.imr_multiaddr = group.sin_addr;
  request.imr_interface = interface.sin_addr;
  return sSetOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request,
                    "JoinMulticastGroup: setsockopt failed with error code %d\n");
}

int _setSendInterface(int fd, const sockaddr_in& interface) {
  return sSetOption(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface.sin_addr, sizeof interface.sin_addr,
                    "Failed to set send interface. error code %d\n");
}

int _setMulticastTtl(int fd, int ttl) {
  return sSetOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl,
                    "SetMulticastTtl: setsockopt() failed with error code %d\n");
}

int _setReceiveTimeout(int fd, int ms) {
  // For example 1500 ms gives {1 s, 500000 us}, and 1000 ms gives {1, 0}.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return sSetOption(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv,
                    "SetReceivTimeout: setsockopt() failed with error code %d\n");
}

int _setMulticastLoopBack(int fd, int on) {
  return sSetOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on,
                    "SetMulticastLoopBack: setsockopt() failed with error code %d\n");
}

bool sResolveAll(aMulticast* m, uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port) {
  char group[INET_ADDRSTRLEN], interface[INET_ADDRSTRLEN], service[8];
  // The addresses go into in_addr as given, so they are expected in network byte order, as
  // Create's htonl for loopback also is.
  in_addr a{groupAddress};
  in_addr i{interfaceAddress};
  if (!inet_ntop(AF_INET, &a, group, sizeof group) || !inet_ntop(AF_INET, &i, interface, sizeof interface))
    return false;
  // Eight bytes hold the longest port text, "65535", with its terminator.
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  int rc = sResolve(group, service, &m->group);
  if (rc != 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "Unable to convert multicast address '%s - port: %s': Error %d\n",
                    group, service, rc);
    return false;
  }
  // A sender binds the interface with a port of the system's choice; a
  // receiver binds any address with the group's port.
  const char* bindHost = m->mode == kSender ? interface : nullptr;
  const char* bindService = m->mode == kSender ? "0" : service;
  rc = sResolve(bindHost, bindService, &m->bind);
  if (rc != 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "Unable to convert bind address '%s': Error %d\n",
                    bindHost ? bindHost : "(any)", rc);
    return false;
  }
  // Port 0 here: only the interface's sin_addr is used, for membership and IP_MULTICAST_IF.
  rc = sResolve(interface, "0", &m->interface);
  if (rc != 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "Unable to convert interface address '%s': Error %d\n", interface, rc);
    return false;
  }
  return true;
}

bool sOpen(aMulticast* m) {
  m->socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (m->socket < 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
    return false;
  }
  // SO_REUSEADDR is explicitly turned off.
  int rc = _setReuse(m->socket, 0);
  if (rc != 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "Failed to _setReuse rc: %d - %d\n", rc, errno);
    return false;
  }
  // Only a receiver binds; a sender stays unbound, so the system picks its local port on the first
  // sendto.
  if (m->mode != kSender && ::bind(m->socket, reinterpret_cast<sockaddr*>(&m->bind), sizeof m->bind) != 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
    return false;
  }
  // Traces the option's return code and errno; true means stop.
  auto failed = [](const char* trace, int rc) {
    if (rc == 0) return false;
    aQuorvelleTrace(aDEBUG_MULTICAST, trace, rc, errno);
    return true;
  };
  const int fd = m->socket;
  // The && chain stops at the first option that fails; the open socket is then closed by Destroy
  // in Create.
  return !failed("_joinMulticastGroup %d - %d\n", _joinMulticastGroup(fd, m->group, m->interface)) &&
         !failed("_setSendInterface %d - %d\n", _setSendInterface(fd, m->interface)) &&
         !failed("_setMulticastTtl %d - %d\n", _setMulticastTtl(fd, 1)) &&
         !failed("_setReceiveTimeout %d - %d\n", _setReceiveTimeout(fd, kReceiveTimeoutMS)) &&
         !failed("_setMulticastLoopBack %d - %d\n", _setMulticastLoopBack(fd, 1));
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool sender) {
  aMulticast* m = new (std::nothrow) aMulticast{};
  if (m == nullptr) return nullptr;
  m->check = aMULTICASTCHECK;
  // -1 before opening keeps Destroy from closing descriptor 0 when resolving fails.
  m->socket = -1;
  m->mode = sender ? kSender : 0;
  // Zero selects the loopback interface.
  if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
  if (sResolveAll(m, interfaceAddress, groupAddress, port) && sOpen(m)) return m;
  aQuorvelleTrace(aDEBUG_MULTICAST, "in cleanup function");
  aMulticast_Destroy(&m);
  return nullptr;
}

int aMulticast_Send(aMulticast* m, const void* data, size_t length) {
  if (!aVALIDMULTICAST(m)) return -2;
  if (m->mode != kSender) return -3;
  // Returns the byte count sendto reports.
  ssize_t sent = sendto(m->socket, data, length, 0, reinterpret_cast<sockaddr*>(&m->group), sizeof m->group);
  if (sent < 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
    return -1;
  }
  return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* m, void* buffer, size_t size) {
  if (!aVALIDMULTICAST(m)) return -2;
  if (m->mode == kSender) return -3;
  // A null buffer is accepted only with a size of 0.
  if (buffer == nullptr && size > 0) return -1;
  ssize_t got;
  // Retries only on EINTR; the receive time-out ends the loop with -1.
  do {
    got = recvfrom(m->socket, buffer, size, 0, nullptr, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    aQuorvelleTrace(aDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", errno);
    return -1;
  }
  return static_cast<int>(got);
}

int aMulticast_GetDescriptor(const aMulticast* multicast) {
  return aVALIDMULTICAST(multicast) ? multicast->socket : -1;
}

int aMulticast_Destroy(aMulticast** multicast) {
  // -2 for a null pointer or an object that fails the check; otherwise always 0.
  if (multicast == nullptr || !aVALIDMULTICAST(*multicast)) return -2;
  aMulticast* m = *multicast;
  if (m->socket >= 0) close(m->socket);
  m->check = 0;
  delete m;
  *multicast = nullptr;
  return 0;
}
