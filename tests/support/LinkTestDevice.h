/*
 * Simulates a module in two transports over one packet model: address byte, length byte, then that
 * many data bytes. TcpDevice splits the raw bytes of each loopback connection into packets;
 * PtyDevice COBS-decodes zero-delimited frames and checks a trailing CRC-8. Both hand packets to
 * DeviceModel::onPacket on their own background thread, which records them, wakes waiters and
 * replies on the same connection. Tests read the record through received, count, waitFor or
 * waitCount, under the same mutex.
 */
#pragma once
// A small stand-in device for link tests: answers the module address query,
// echoes packets sent to its module address, records everything it receives
// and can send heartbeats, raw bytes, or fall silent. Reached over a TCP
// listener on 127.0.0.1 or a pseudo-terminal with COBS framing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aCRC8.h"
#include "aStream_COBS.h"

typedef std::vector<uint8_t> Bytes;

// Splits a byte stream into wire packets (address, length, data).
class PacketSplitter {
 public:
  // Returns the packets completed by these bytes.
  std::vector<Bytes> feed(const uint8_t* data, size_t n) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; i++) {
      current_.push_back(data[i]);
      // A packet closes once it holds the 2 header bytes plus the length byte's count, e.g. {4, 2,
      // 7, 9} at its fourth byte; later bytes start the next packet, so input may arrive split or
      // joined anywhere.
      if (current_.size() >= 2 && current_.size() == static_cast<size_t>(current_[1]) + 2) {
        out.push_back(current_);
        current_.clear();
      }
    }
    return out;
  }

 private:
  Bytes current_;
};

class DeviceModel {
 public:
  explicit DeviceModel(uint8_t module) : module_(module) {}
  virtual ~DeviceModel() = default;

  std::atomic<bool> silent{false};  // answers nothing, sends no heartbeats

  // Sends raw wire bytes to the host (framed by the transport).
  virtual void sendPacket(const Bytes& packet) = 0;
  virtual void sendRaw(const Bytes& bytes) = 0;

  // A heartbeat is a 2-byte payload of 0 then value, e.g. module 4, value 1 gives {4, 2, 0, 1}.
  void heartbeat(uint8_t value) { sendPacket({module_, 2, 0, value}); }

  // Waits until pred holds over the received packets.
  bool waitFor(const std::function<bool(const std::vector<Bytes>&)>& pred,
               int timeoutMs = 5000) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return pred(received_); });
  }

  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }

  size_t count(const Bytes& packet) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const Bytes& p : received_) n += (p == packet);
    return n;
  }

  bool waitCount(const Bytes& packet, size_t n, int timeoutMs = 5000) {
    return waitFor(
        [&](const std::vector<Bytes>& all) {
          size_t c = 0;
          for (const Bytes& p : all) c += (p == packet);
          return c >= n;
        },
        timeoutMs);
  }

  uint8_t module() const { return module_; }

 protected:
  // Records the packet and answers through reply (the connection it came from).
  void onPacket(const Bytes& packet, const std::function<void(const Bytes&)>& reply) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      received_.push_back(packet);
    }
    changed_.notify_all();
    if (silent.load()) return;
    // A packet to 0xAD with no data is the address query, answered with {module, 0}. Packets to
    // this module are echoed, except those shaped like a heartbeat (length 2, first data byte 0),
    // which are only recorded. A silent device still records, since the check comes after.
    if (packet[0] == 0xAD && packet[1] == 0) reply({module_, 0});
    else if (packet[0] == module_ && !(packet[1] == 2 && packet[2] == 0)) reply(packet);
  }

 private:
  uint8_t module_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Bytes> received_;
};

// Device on a TCP listener; serves every connection the host makes (one per
// link, and a new one after a reset or reconnection). Unasked packets go to
// all connections.
class TcpDevice : public DeviceModel {
 public:
  explicit TcpDevice(uint8_t module = 4) : DeviceModel(module) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ ends the run loop within one 20 ms poll; client sockets are closed only after the thread
  // that uses them has ended.
  ~TcpDevice() override {
    stop_.store(true);
    thread_.join();
    for (Client& c : clients_) close(c.fd);
    close(listener_);
  }
  uint16_t port() const { return port_; }
  static uint32_t address() { return htonl(INADDR_LOOPBACK); }
  int connections() const { return connections_.load(); }

  void sendPacket(const Bytes& packet) override { sendRaw(packet); }
  // sendLock_ also guards clients_ against the run thread adding or dropping clients meanwhile.
  void sendRaw(const Bytes& bytes) override {
    std::lock_guard<std::mutex> hold(sendLock_);
    for (Client& c : clients_) sendTo(c.fd, bytes);
  }

 private:
  struct Client {
    int fd;
    PacketSplitter splitter;
  };
  static void sendTo(int fd, const Bytes& bytes) {
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Each round polls the listener plus a snapshot of clients for at most 20 ms. A read of zero or
  // less closes and drops that client; otherwise its bytes go through its own splitter. onPacket
  // runs after sendLock_ is released, because the reply function takes that same non-recursive
  // mutex to answer on the same fd.
  void run() {
    while (!stop_.load()) {
      std::vector<pollfd> p{{listener_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> hold(sendLock_);
        for (Client& c : clients_) p.push_back({c.fd, POLLIN, 0});
      }
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int fd = accept(listener_, nullptr, nullptr);
        std::lock_guard<std::mutex> hold(sendLock_);
        if (fd >= 0) clients_.push_back({fd, PacketSplitter()});
        connections_++;
      }
      for (size_t i = 1; i < p.size(); i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buffer[4096];
        ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
        std::vector<Bytes> packets;
        {
          std::lock_guard<std::mutex> hold(sendLock_);
          for (size_t k = 0; k < clients_.size(); k++) {
            if (clients_[k].fd != p[i].fd) continue;
            if (n <= 0) {
              close(clients_[k].fd);
              clients_.erase(clients_.begin() + static_cast<long>(k));
            } else {
              packets = clients_[k].splitter.feed(buffer, static_cast<size_t>(n));
            }
            break;
          }
        }
        const int fd = p[i].fd;
        for (const Bytes& packet : packets)
          onPacket(packet, [this, fd](const Bytes& b) {
            std::lock_guard<std::mutex> hold(sendLock_);
            sendTo(fd, b);
          });
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::mutex sendLock_;
  std::vector<Client> clients_;
  std::thread thread_;
};

// Device on the master side of a pseudo-terminal, speaking COBS frames with a
// CRC-8, as a serial device does. The host opens name().
class PtyDevice : public DeviceModel {
 public:
  explicit PtyDevice(uint8_t module = 6) : DeviceModel(module) {
    char name[256] = {0};
    openpty(&master_, &slave_, name, nullptr, nullptr);
    name_ = name;
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    thread_ = std::thread([this] { run(); });
  }
  ~PtyDevice() override {
    stop_.store(true);
    thread_.join();
    close(master_);
    close(slave_);
  }
  const std::string& name() const { return name_; }

  // Appends the CRC-8, COBS-encodes packet plus CRC so no zero byte remains, and ends with a zero
  // delimiter. corrupt XORs the CRC with 0x5A, giving a bad checksum inside valid framing. Packet
  // plus CRC must fit the 64-byte buffer.
  static Bytes frame(const Bytes& packet, bool corrupt = false) {
    uint8_t buffer[64] = {0};
    std::copy(packet.begin(), packet.end(), buffer);
    buffer[packet.size()] = static_cast<uint8_t>(crc8_create(packet.data(), packet.size()) ^ (corrupt ? 0x5A : 0));
    size_t n = cobs_encode_inplace(buffer, packet.size() + 1);
    Bytes out(buffer, buffer + n);
    out.push_back(0);
    return out;
  }
  void sendPacket(const Bytes& packet) override { sendRaw(frame(packet)); }
  void sendRaw(const Bytes& bytes) override {
    std::lock_guard<std::mutex> hold(sendLock_);
    (void)!write(master_, bytes.data(), bytes.size());
  }

 private:
  // Each zero byte ends one encoded frame; frames of 64 encoded bytes or more decode to nothing. A
  // frame counts only with at least 3 bytes, a matching CRC and a length byte equal to the size
  // minus 3, e.g. {6, 1, 9, crc} has 1 + 3 = 4; the CRC is stripped before onPacket.
  void run() {
    Bytes encoded;
    while (!stop_.load()) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      uint8_t buffer[512];
      ssize_t n = read(master_, buffer, sizeof buffer);
      for (ssize_t i = 0; i < n; i++) {
        if (buffer[i] != 0) {
          encoded.push_back(buffer[i]);
          continue;
        }
        uint8_t decoded[64];
        size_t m = encoded.size() < sizeof decoded ? cobs_decode(encoded.data(), encoded.size(), decoded) : 0;
        encoded.clear();
        if (m >= 3 && crc8_check(decoded, m - 1, decoded[m - 1]) && decoded[1] + 3u == m)
          onPacket(Bytes(decoded, decoded + m - 1), [this](const Bytes& b) { sendPacket(b); });
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::mutex sendLock_;
  std::thread thread_;
};

// True once cond holds, polling every 10 ms up to timeoutMs.
inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}
