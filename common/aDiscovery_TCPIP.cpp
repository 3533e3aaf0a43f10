// Discovery of devices with their own network interface: one multicast request
// per interface, then every 16-byte answer that arrives on the answer port.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "aDiscovery_Network.h"
#include "aLink.h"

namespace {

constexpr const char* kRequestGroup = "232.2.2.2";
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kAnswerPort = 9889;
constexpr int kQuietMS = 2000;  // the collection ends after this long without an answer
// A peer that keeps answering cannot hold the enumeration for ever: devices
// answer within moments of the request, so collection stops after this long.
constexpr int kCollectLimitMS = 10000;
constexpr size_t kAnswerSize = 16;

// Answers come to the one answer port, where of several listeners only one
// gets each datagram: enumerations of this process take turns, so that none
// reads the answers to another's request and misses its own.
std::mutex sEnumerationTurn;

bool sAnyInterface(uint32_t networkInterface) {
  return networkInterface == 0 || networkInterface == htonl(INADDR_LOOPBACK);
}

void sSetReceiveTimeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int sTCPIPSetupListener(uint32_t networkInterface) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kAnswerPort);
  local.sin_addr.s_addr = sAnyInterface(networkInterface) ? htonl(INADDR_ANY) : networkInterface;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sSetReceiveTimeout(fd, kQuietMS);
  return fd;
}

// One request through the interface (nullptr: the system's default one).
bool sSendRequest(const in_addr* interface) {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return false;
  int on = 1;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            (interface == nullptr ||
             setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, interface, sizeof *interface) == 0);
  if (ok) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kRequestPort);
    inet_pton(AF_INET, kRequestGroup, &group.sin_addr);
    uint8_t request[kAnswerSize] = {0x01};
    ok = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
         static_cast<ssize_t>(sizeof request);
  }
  close(fd);
  return ok;
}

// Sends the request; returns how many sends went out.
int sTCPIPMultiCast(uint32_t networkInterface) {
  if (!sAnyInterface(networkInterface)) {
    in_addr chosen{networkInterface};
    return sSendRequest(&chosen) ? 1 : 0;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return sSendRequest(nullptr) ? 1 : 0;
  int sent = 0;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    in_addr address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_LOOPBACK)) continue;
    if (sSendRequest(&address)) sent++;
  }
  freeifaddrs(list);
  return sent;
}

// Multi-byte fields of the answer are little-endian.
uint32_t sLittle(const uint8_t* bytes, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

void sCopyToTCPIPLinkspec(const uint8_t* answer, uint32_t source, linkSpec* spec) {
  memset(spec, 0, sizeof *spec);
  spec->type = linkTypeTCPIP;
  spec->module = answer[1];
  spec->t.port = sLittle(answer + 2, 2);
  spec->serialNumber = sLittle(answer + 4, 4);
  spec->model = answer[12];
  spec->router = spec->module;
  spec->routerSerialNumber = spec->serialNumber;
  spec->address = source;
}

}  // namespace

uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* ref,
                                         uint32_t networkInterface) {
  if (callback == nullptr) return 0;
  std::lock_guard<std::mutex> turn(sEnumerationTurn);
  int listener = sTCPIPSetupListener(networkInterface);
  if (listener < 0) return 0;
  uint8_t count = 0;
  if (sTCPIPMultiCast(networkInterface) > 0) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kCollectLimitMS);
    bool goOn = true;
    while (goOn) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      sSetReceiveTimeout(listener, left < kQuietMS ? static_cast<int>(left) : kQuietMS);
      uint8_t answer[kAnswerSize] = {0};
      sockaddr_in source{};
      socklen_t sourceSize = sizeof source;
      ssize_t got = recvfrom(listener, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&source), &sourceSize);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      if (got < static_cast<ssize_t>(kAnswerSize)) continue;  // not a whole answer
      linkSpec* spec = aLinkSpec_Create(linkTypeTCPIP);
      if (spec == nullptr) break;
      sCopyToTCPIPLinkspec(answer, source.sin_addr.s_addr, spec);
      bool accepted = false;
      goOn = callback(spec, &accepted, ref);
      if (accepted) count++;
      aLinkSpec_Destroy(&spec);
    }
  }
  close(listener);
  return count;
}
