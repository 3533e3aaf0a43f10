// The i.MX boot ROM's UART: 115200 baud, 8 data bits, raw.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "SDPTransport.h"
#include "aHints.h"
#include "aTime.h"

struct PrivateSerial_SDPLoader {
  int fd = 0;  // 0 while closed
  const char* path = nullptr;
  termios settings{};
  // Bytes written since the last reply was waited for: until the line has
  // carried them (a USB serial adapter or a terminal may still hold them after
  // tcdrain), the ROM cannot have answered.
  uint64_t unanswered = 0;
};

namespace {
// Every reply of the ROM to the commands sent here is at least the HAB word
// and one status or data word; only a jump that succeeded leaves it at the HAB word.
constexpr size_t kStatusReply = 8;
}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* portPath) : d_(new PrivateSerial_SDPLoader) { d_->path = portPath; }

Serial_SDPLoader::~Serial_SDPLoader() {
  if (d_->fd > 0) {
    tcflush(d_->fd, TCIOFLUSH);
    close(d_->fd);
    d_->fd = 0;
  }
}

bool Serial_SDPLoader::init() {
  if (d_->fd > 0) return true;
  if (!d_->path) return false;
  int fd = open(d_->path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    Log::log(DEBUG_iMXSerial, "Cannot open %s: %s\n", d_->path, std::strerror(err));
    if (err == EACCES) aHint_SerialAccessDenied(d_->path);
    return false;
  }
  if (!isatty(fd) || tcgetattr(fd, &d_->settings) != 0) {
    Log::log(DEBUG_iMXSerial, "%s is not a serial port\n", d_->path);
    close(fd);
    return false;
  }
  termios& t = d_->settings;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  std::memset(t.c_cc, 0, sizeof t.c_cc);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcflush(fd, TCIOFLUSH);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    close(fd);
    return false;
  }
  d_->fd = fd;
  aTime_MSSleep(SETTLE_MS);
  tcflush(fd, TCIOFLUSH);
  return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (d_->fd <= 0 || packet.empty()) return -1;
  // The report ID is a HID matter and never goes out on the UART.
  const uint8_t* p = packet.data() + 1;
  size_t left = packet.size() - 1;
  ssize_t sent = 0;
  uint64_t stalledSince = aTime_GetMSTicks();
  while (left > 0) {
    ssize_t n = ::write(d_->fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      sent += n;
      stalledSince = aTime_GetMSTicks();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Log::log(DEBUG_iMXSerial, "UART write failed: %s\n", std::strerror(errno));
      return -1;
    }
    // A port that takes nothing for too long is as good as gone.
    if (aTime_GetMSTicks() - stalledSince > static_cast<uint64_t>(WRITE_STALL_MS)) {
      Log::log(DEBUG_iMXSerial, "UART took no bytes for %d ms; giving up\n", WRITE_STALL_MS);
      return -1;
    }
    aTime_MSSleep(1);
  }
  // Until the bytes are out of the transmit buffer the ROM cannot answer them.
  tcdrain(d_->fd);
  d_->unanswered += static_cast<uint64_t>(sent);
  return sent;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
  if (d_->fd <= 0) return -1;
  // With a time-out the wait also covers the line time of everything sent
  // since the last reply, so that a long write is answered in time at 115200
  // baud; a complete reply ends the wait early. Without one, only what is
  // already there is taken.
  const bool wait = timeoutMs > 0;
  const uint64_t deadline =
      aTime_GetMSTicks() + (wait ? static_cast<uint64_t>(timeoutMs) + WireMs(d_->unanswered) : 0);
  if (wait) d_->unanswered = 0;
  ssize_t total = 0;
  // A ROM that never stops sending is cut off after the longest reply.
  while (static_cast<size_t>(total) < SDP_MAX_REPLY) {
    uint8_t byte = 0;
    ssize_t n = ::read(d_->fd, &byte, 1);
    if (n == 1) {
      reply.push_back(byte);
      ++total;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && total == 0) return -1;
    if (!wait || static_cast<size_t>(total) >= kStatusReply || aTime_GetMSTicks() >= deadline) break;
    aTime_MSSleep(1);
  }
  return total;
}

bool Serial_SDPLoader::getHabFromBuffer(const std::vector<uint8_t>& reply, uint32_t& value) {
  if (reply.size() < 4) return false;
  value = static_cast<uint32_t>(reply[0]) | static_cast<uint32_t>(reply[1]) << 8 |
          static_cast<uint32_t>(reply[2]) << 16 | static_cast<uint32_t>(reply[3]) << 24;
  return true;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned index, uint32_t& value) {
  if (index > 15 || reply.size() < (static_cast<size_t>(index) + 2) * 4) return false;
  size_t at = 4 + 4 * static_cast<size_t>(index);
  value |= static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
           static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
  return true;
}
