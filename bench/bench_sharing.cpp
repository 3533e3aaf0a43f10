// Sharing server figures against a stand-in device on TCP loopback, each
// beside its limit measured in the same run: the request/reply round trip
// through a sharing server and a client link beside the same round trip on the
// direct device link (median and p99 in microseconds), and creating plus
// destroying a shared client link (device link, server, client) beside
// creating plus destroying the device link alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "aLink.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint8_t kModule = 4;
const uint8_t kModel = 19;
// Round trips per measurement; the create-and-destroy measurements use a twentieth of this, 50
// cycles.
const int kRounds = 1000;

// Answers the module address query and the model get, echoes other packets to
// its module, sends a heartbeat after every idle second. Serves one connection
// after another.
class Device {
 public:
  // The address is zeroed, so the socket binds to port 0 on loopback and getsockname reads back
  // the port the kernel chose; the thread starts only after port_ is set.
  Device() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The accept loop notices stop_ within its 100 ms poll and a connection loop within its 1 s
  // poll; the join comes before closing the listener so the thread never polls a closed
  // descriptor.
  ~Device() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  // Byte 0 is the address and byte 1 the data length. A length-0 packet to 0xAD gets the module
  // address; a 5-byte packet to kModule with data 3, 0x48 gets the model; other packets to kModule
  // are echoed except those of length 2 whose first data byte is 0, which is the heartbeat's
  // shape; anything else is dropped.
  void answer(int fd, const uint8_t* packet, size_t size) {
    if (packet[0] == 0xAD && packet[1] == 0) {
      const uint8_t reply[2] = {kModule, 0};
      send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    } else if (packet[0] == kModule && size == 5 && packet[2] == 3 && packet[3] == 0x48) {
      const uint8_t reply[6] = {kModule, 4, 3, 0x08, 0x00, kModel};
      send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    } else if (packet[0] == kModule && !(packet[1] == 2 && packet[2] == 0)) {
      send(fd, packet, size, MSG_NOSIGNAL);
    }
  }
  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // Connections are served one at a time, since serve returns only when its peer goes away or
      // stop_ is set.
      if (poll(&p, 1, 100) > 0) serve(accept(listener_, nullptr, nullptr));
    }
  }
  void serve(int fd) {
    if (fd < 0) return;
    int on = 1;
    // Disables Nagle so each small reply leaves at once instead of waiting to be combined.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<uint8_t> pending;
    while (!stop_) {
      pollfd q{fd, POLLIN, 0};
      // After a second with no input the heartbeat is sent and the wait starts again.
      int ready = poll(&q, 1, 1000);
      if (ready == 0) {
        const uint8_t beat[4] = {kModule, 2, 0, 0};
        send(fd, beat, sizeof beat, MSG_NOSIGNAL);
        continue;
      }
      uint8_t buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // Zero means the peer closed and a negative value an error; either ends this connection.
      if (n <= 0) break;
      pending.insert(pending.end(), buffer, buffer + n);
      size_t at = 0;
      // Answers every whole packet in the buffer and keeps a partial tail for the next recv. For
      // example, with 7 bytes 04 03 x x x 04 05 buffered, the first 5 bytes form a packet; the
      // remaining 2 need 7 bytes in all, so they wait.
      while (pending.size() - at >= 2 && pending.size() - at >= pending[at + 1] + 2u) {
        answer(fd, &pending[at], pending[at + 1] + 2u);
        at += pending[at + 1] + 2u;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const uint8_t kRequest[3] = {0x17, 0x01, 0x02};

// The request packet is built once and reused; each sample covers one put and one await, and the
// first reply missing after 3000 ms ends the run early, so fewer than kRounds samples can come
// back.
std::vector<double> roundTrips(uint32_t link) {
  std::vector<double> us;
  aPacket* request = aPacket_CreateWithData(kModule, sizeof kRequest, kRequest);
  for (int i = 0; i < kRounds; i++) {
    auto start = Clock::now();
    aLink_PutPacket(link, request);
    aPacket* reply = aLink_AwaitPacket(link, 3000);
    if (reply == nullptr) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    aPacket_Destroy(&reply);
  }
  aPacket_Destroy(&request);
  return us;
}

// Creating and destroying a link, kRounds / 20 times: milliseconds each.
template <typename Cycle>
std::vector<double> cycles(Cycle cycle) {
  // Stops at the first failed cycle, so the count printed later can be below 50.
  std::vector<double> ms;
  for (int i = 0; i < kRounds / 20; i++) {
    auto start = Clock::now();
    if (!cycle()) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Returns 0 on no samples; the ratios printed in main check for this before dividing.
  return values.empty() ? 0 : values[values.size() / 2];
}

void print(const char* what, std::vector<double> us) {
  if (us.empty()) {
    std::printf("%-32s no answers\n", what);
    return;
  }
  // With 1000 samples the p99 is the value at sorted index 990.
  std::sort(us.begin(), us.end());
  std::printf("%-32s median %8.1f us   p99 %8.1f us   (%zu round trips)\n", what, us[us.size() / 2],
              us[us.size() * 99 / 100], us.size());
}

}  // namespace

int main() {
  Device device;
  uint32_t direct = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), device.port());
  if (direct == 0) {
    std::printf("no device link\n");
    return 1;
  }
  std::vector<double> directUs = roundTrips(direct);
  uint16_t port = 0;
  uint32_t interfaceAddress = htonl(INADDR_LOOPBACK);
  // Returns the client link on the server, or 0 when the server cannot be created.
  uint32_t client = aLink_CreateServer(direct, &port, &interfaceAddress, true);
  if (client == 0) {
    std::printf("no sharing server\n");
    aLink_Destroy(&direct);
    return 1;
  }
  std::vector<double> sharedUs = roundTrips(client);
  std::printf("request/reply round trip, %d rounds each, stand-in device on TCP loopback\n", kRounds);
  print("direct device link", directUs);
  print("through the sharing server", sharedUs);
  if (!directUs.empty() && !sharedUs.empty())
    std::printf("%-32s %.2f x the direct median\n", "server round trip", median(sharedUs) / median(directUs));
  aLink_Destroy(&client);  // releases the device link and its server too

  const uint16_t devicePort = device.port();
  // One cycle of the baseline: open the device link and destroy it, both of which must succeed.
  std::vector<double> plainMs = cycles([&] {
    uint32_t link = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), devicePort);
    return link != 0 && aLink_Destroy(&link) == aErrNone;
  });
  std::vector<double> sharedMs = cycles([&] {
    uint32_t link = aLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), devicePort);
    uint16_t servedPort = 0;
    uint32_t used = htonl(INADDR_LOOPBACK);
    uint32_t shared = link != 0 ? aLink_CreateServer(link, &servedPort, &used, true) : 0;
    // On failure the server never took over the device link, so it is destroyed here; on success
    // destroying the client link releases both.
    if (shared == 0) aLink_Destroy(&link);
    return shared != 0 && aLink_Destroy(&shared) == aErrNone;
  });
  std::printf("create and destroy, %zu and %zu cycles\n", plainMs.size(), sharedMs.size());
  std::printf("%-32s median %8.1f ms\n", "device link alone", median(plainMs));
  std::printf("%-32s median %8.1f ms   (%.1f x the device link alone)\n", "shared client link", median(sharedMs),
              median(plainMs) > 0 ? median(sharedMs) / median(plainMs) : 0.0);
  return 0;
}
