// Link engine figures on TCP loopback, against the virtual device (a separate
// process) and against an in-process stand-in device:
//  - request/reply round trip through a link, beside a raw socket exchange of
//    the same packet with the same device (median and p99, measured in one run);
//  - processor time of one idle connected link over 10 seconds, with the
//    device sending a heartbeat every second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../tests/support/VirtualDeviceRunner.h"
#include "aLink.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t kModule = 4;

// Answers the module address query and echoes packets sent to its module;
// one thread per connection, heartbeat every second while a connection idles.
class Device {
 public:
  // The zeroed sin_port asks the kernel for a free loopback port, which getsockname then reads
  // back into port_. The acceptor thread starts last, once the socket is already listening.
  Device() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 8);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // stop_ is set before any join so that every loop can exit. The acceptor polls every 100 ms, but
  // workers poll for up to 1000 ms, so destruction can take about a second. Workers are joined
  // only after the acceptor, so workers_ no longer grows while it is walked.
  ~Device() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  // The 100 ms poll timeout makes the loop check stop_ again. TCP_NODELAY keeps the small replies
  // from waiting in the send buffer.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Packets are framed as an address byte, a length byte and that many data bytes, so size is
  // length + 2. Received bytes build up in pending until whole packets are there. A second with no
  // input sends the heartbeat {kModule, 2, 0, 0}.
  void serve(int fd) {
    std::vector<uint8_t> pending;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, 1000);
      if (ready == 0) {
        const uint8_t beat[4] = {kModule, 2, 0, 0};
        send(fd, beat, sizeof beat, MSG_NOSIGNAL);
        continue;
      }
      uint8_t buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.insert(pending.end(), buffer, buffer + n);
      size_t at = 0;
      // Needs the two-byte header and then the whole body. For kRequest {4, 3, 0x17, 1, 2}, size
      // is 3 + 2 = 5 and the five bytes are echoed as they came.
      while (pending.size() - at >= 2 && pending.size() - at >= pending[at + 1] + 2u) {
        const uint8_t* packet = &pending[at];
        const size_t size = packet[1] + 2u;
        if (packet[0] == 0xAD && packet[1] == 0) {
          const uint8_t answer[2] = {kModule, 0};
          send(fd, answer, 2, MSG_NOSIGNAL);
        } else if (packet[0] == kModule && !(packet[1] == 2 && packet[2] == 0)) {
          send(fd, packet, size, MSG_NOSIGNAL);
        }
        at += size;
      }
      // Only whole packets are dropped; a trailing partial packet stays for the next recv.
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

struct Stats {
  double median, p99;
};

// Takes the median and p99 by index in a sorted copy; with 5000 figures these are indices 2500 and
// 4950.
Stats summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The raw test sends all five bytes. linkEcho gives only the three data bytes (kRequest + 2) and
// lets the link add address and length.
const uint8_t kRequest[5] = {kModule, 3, 0x17, 0x01, 0x02};

// Reads whole packets until the echo of kRequest; a heartbeat on the way is
// answered, as a device expects.
bool awaitEcho(int fd) {
  for (;;) {
    uint8_t head[2];
    if (recv(fd, head, 2, MSG_WAITALL) != 2) return false;
    uint8_t data[255];
    if (head[1] > 0 && recv(fd, data, head[1], MSG_WAITALL) != head[1]) return false;
    if (head[0] == kRequest[0] && head[1] == kRequest[1] && data[0] == kRequest[2]) return true;
    if (head[1] == 2 && data[0] == 0) {  // heartbeat: answered with its value + 2
      const uint8_t beat[4] = {head[0], 2, 0, static_cast<uint8_t>(data[1] + 2)};
      send(fd, beat, sizeof beat, MSG_NOSIGNAL);
    }
  }
}

// A new connection is opened for each call. If connect fails the result is empty, and the first
// missing echo stops the rounds, so fewer than `rounds` figures can come back.
std::vector<double> rawEcho(uint16_t port, int rounds) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<double> us;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (int i = 0; i < rounds; i++) {
      auto start = Clock::now();
      send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL);
      if (!awaitEcho(fd)) break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  close(fd);
  return us;
}

// Length 3 tells the echo apart from heartbeats, which have length 2.
bool isEcho(const aPacket* p, void*) { return p->address == kModule && p->length == 3; }

// One request packet is built, put in every round and destroyed at the end.
std::vector<double> linkEcho(uint32_t id, int rounds) {
  std::vector<double> us;
  aPacket* request = aPacket_CreateWithData(kModule, 3, kRequest + 2);
  for (int i = 0; i < rounds; i++) {
    auto start = Clock::now();
    aLink_PutPacket(id, request);
    aPacket* reply = aLink_AwaitFirst(id, isEcho, nullptr, 1000);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
  return us;
}

// Covers user and system time for all of the process's threads, so the in-process device's threads
// count too.
double processSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Round trips and the idle cost of one link to a device listening on port.
bool measure(const char* device, uint16_t port, bool deviceInProcess) {
  std::printf("-- against %s\n", device);
  // The serial matches the "40F5849A" device in main's config.
  uint32_t id = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), port);
  if (id == 0) {
    std::printf("link could not be created\n");
    return false;
  }
  // 5000 rounds, split into 10 blocks of 500 for each method.
  const int rounds = 5000;
  // Interleave the two measurements in blocks so that machine load hits both alike.
  std::vector<double> raw, linked;
  for (int block = 0; block < 10; block++) {
    std::vector<double> r = rawEcho(port, rounds / 10);
    std::vector<double> l = linkEcho(id, rounds / 10);
    raw.insert(raw.end(), r.begin(), r.end());
    linked.insert(linked.end(), l.begin(), l.end());
  }
  Stats rs = summarise(raw), ls = summarise(linked);
  std::printf("round trip, raw socket echo: median %.1f us, p99 %.1f us (%zu rounds)\n", rs.median,
              rs.p99, raw.size());
  std::printf("round trip, through a link:  median %.1f us, p99 %.1f us (%zu rounds)\n", ls.median,
              ls.p99, linked.size());
  std::printf("link / raw median ratio: %.2f (target at most 2)\n", ls.median / rs.median);

  // Only background link work and heartbeat traffic run during the sleep. For example, 0.05 s of
  // processor time in 10.0 s prints 0.50%.
  const double before = processSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = processSeconds() - before;
  std::printf("idle connected link: %.3f s processor time in %.1f s = %.2f%% of one core "
              "(target under 1%%%s)\n",
              cpu, wall, 100.0 * cpu / wall, deviceInProcess ? "; includes the stand-in device" : "");
  std::printf("link status after idling: %u (2 = running)\n", aLink_GetStatus(id));
  aLink_Destroy(&id);
  return true;
}

}  // namespace

int main() {
  VirtualDeviceRunner vdev;
  std::string error;
  const char* config =
      R"({"devices": [{"serial": "40F5849A", "module": 4, "model": 19, "links": ["tcp"], "heartbeat_ms": 1000}]})";
  if (!vdev.start(config, &error)) {
    std::fprintf(stderr, "virtual device: %s\n", error.c_str());
    return 1;
  }
  bool ok = measure("the virtual device (Python, another process)", vdev.tcpPort("40F5849A"), false);
  vdev.stop();
  Device device;
  ok = measure("an in-process stand-in device (C++)", device.port(), true) && ok;
  return ok ? 0 : 1;
}
