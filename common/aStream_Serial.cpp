// Serial port stream kind.
#include "aStream_Serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "aHints.h"
#include "aStream_COBS.h"
#include "aTime.h"

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;
constexpr size_t kPortNameMax = 4096;

const speed_t kRates[aSERIAL_RATE_CODES] = {B2400,  B4800,  B9600,   B19200,
                                            B38400, B57600, B115200, B230400};

struct SerialState {
  uint32_t rateCode;
  char portName[kPortNameMax + 1];
  int fd;  // -1 when closed
  termios saved;
  termios applied;
  uint16_t check;
};

SerialState* sState(void* ref) {
  SerialState* st = static_cast<SerialState*>(ref);
  return (st && st->check == kSerialCheck) ? st : nullptr;
}

void sStreamCloseSerial(SerialState* st) {
  if (st->fd < 0) return;
  tcsetattr(st->fd, TCSANOW, &st->saved);
  close(st->fd);
  st->fd = -1;
  std::memset(&st->saved, 0, sizeof st->saved);
  std::memset(&st->applied, 0, sizeof st->applied);
}

aErr sStreamOpenSerial(SerialState* st, bool parity, uint32_t dataBitsMode,
                       uint32_t stopBitsMode) {
  int fd = open(st->portName, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return aErrNotFound;
    if (errno == EACCES) {
      aHint_SerialAccessDenied(st->portName);
      return aErrPermission;
    }
    return aErrIO;
  }
  termios t;
  // The descriptor stays non-blocking: reads wait with poll, and writes are
  // bounded so that a port that takes no bytes cannot hold its writer.
  if (tcgetattr(fd, &st->saved) != 0) {
    close(fd);
    return aErrIO;
  }
  t = st->saved;
  t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  t.c_oflag = 0;
  t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBitsMode ? CS7 : CS8) |
              (stopBitsMode ? CSTOPB : 0);
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, kRates[st->rateCode]);
  cfsetospeed(&t, kRates[st->rateCode]);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    close(fd);
    return aErrIO;
  }
  if (tcflush(fd, TCIOFLUSH) != 0) {
    tcsetattr(fd, TCSANOW, &st->saved);
    close(fd);
    return aErrIO;
  }
  st->applied = t;
  st->fd = fd;
  return aErrNone;
}

aErr sSerialStreamGet(uint8_t* byte, void* ref) {
  SerialState* st = sState(ref);
  if (!st || !byte) return aErrParam;
  if (st->fd < 0) return aErrIO;
  // Wait briefly for the port to become readable, so an idle reader sleeps
  // instead of spinning; a byte that arrives meanwhile is taken at once.
  uint32_t wait = aStream_GetIdleWait();
  pollfd p{st->fd, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(wait));
  if (ready < 0) return errno == EINTR ? aErrNotReady : aErrIO;
  if (ready == 0) return aErrNotReady;
  // A failed or hung-up port (an adapter unplugged) polls ready at once for
  // ever: spend the short wait before answering, so a reader that retries
  // (the framing layer hides the failure as "not ready") does not spin.
  aErr result = aErrNotReady;
  if (p.revents & (POLLERR | POLLNVAL)) {
    result = aErrIO;
  } else {
    ssize_t n = read(st->fd, byte, 1);
    if (n == 1) return aErrNone;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return aErrNotReady;
    if (n < 0 || (p.revents & POLLHUP)) result = aErrIO;
  }
  aTime_MSSleep(wait);
  return result;
}

// Time allowed for a write: twice the line time of the bytes at the port's
// rate, and never less than two seconds.
uint32_t sWriteBudgetMS(const SerialState* st, uint64_t count) {
  static const uint32_t kBitsPerSecond[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  uint32_t bps = st->rateCode < sizeof kBitsPerSecond / sizeof kBitsPerSecond[0]
                     ? kBitsPerSecond[st->rateCode] : 2400;
  uint64_t ms = count * 10 * 1000 * 2 / bps;
  return static_cast<uint32_t>(ms < 2000 ? 2000 : (ms > 600000 ? 600000 : ms));
}

// Monotonic, so that a change of the wall clock neither stretches nor cuts a write.
uint64_t sNowMS() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool sExpired(uint64_t deadline) {
  return sNowMS() >= deadline;
}

// Waits until the written bytes have left the port, up to the deadline.
aErr sDrain(SerialState* st, uint64_t deadline) {
  for (;;) {
    int queued = 0;
    if (ioctl(st->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return aErrNone;
    if (sExpired(deadline)) return aErrTimeout;
    aTime_MSSleep(1);
  }
}

aErr sSerialStreamWrite(const uint8_t* data, uint64_t count, void* ref) {
  SerialState* st = sState(ref);
  if (!st || !data) return aErrParam;
  if (st->fd < 0) return aErrIO;
  const uint64_t deadline = sNowMS() + sWriteBudgetMS(st, count);
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(st->fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
    if (sExpired(deadline)) return aErrTimeout;
    pollfd p{st->fd, POLLOUT, 0};
    if (poll(&p, 1, 10) < 0 && errno != EINTR) return aErrIO;
  }
  return sDrain(st, deadline);
}

aErr sSerialStreamPut(uint8_t byte, void* ref) { return sSerialStreamWrite(&byte, 1, ref); }

aErr sSerialStreamDelete(void* ref) {
  SerialState* st = sState(ref);
  if (!st) return aErrParam;
  sStreamCloseSerial(st);
  st->check = 0;
  delete st;
  return aErrNone;
}

// Validates the arguments and prepares a closed state; aErrResource on failure.
aErr sNewState(const char* portName, uint32_t rateCode, uint32_t dataBitsMode,
               uint32_t stopBitsMode, SerialState** out) {
  if (!portName || dataBitsMode > 1 || stopBitsMode > 1 || rateCode >= aSERIAL_RATE_CODES)
    return aErrResource;
  if (std::strlen(portName) > kPortNameMax) return aErrResource;
  SerialState* st = new (std::nothrow) SerialState{};
  if (!st) return aErrResource;
  st->rateCode = rateCode;
  std::strcpy(st->portName, portName);
  st->fd = -1;
  st->check = kSerialCheck;
  *out = st;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSerial(const char* portName, uint32_t rateCode, bool parity,
                          uint32_t dataBitsMode, uint32_t stopBitsMode, aStreamRef* stream) {
  if (!stream) return aErrResource;
  SerialState* st = nullptr;
  aErr e = sNewState(portName, rateCode, dataBitsMode, stopBitsMode, &st);
  if (e != aErrNone) return e;
  *stream = nullptr;
  aStreamRef s = aStream_Create(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite,
                                sSerialStreamDelete, st);
  if (!s) {
    delete st;
    return aErrResource;
  }
  e = sStreamOpenSerial(st, parity, dataBitsMode, stopBitsMode);
  if (e != aErrNone) {
    aStream_Destroy(&s);
    return e;
  }
  *stream = s;
  return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t rateCode, bool parity,
                                     uint32_t dataBitsMode, uint32_t stopBitsMode,
                                     aStreamRef* stream) {
  if (!stream) return aErrResource;
  SerialState* st = nullptr;
  aErr e = sNewState(portName, rateCode, dataBitsMode, stopBitsMode, &st);
  if (e != aErrNone) return e;
  *stream = nullptr;
  e = sStreamOpenSerial(st, parity, dataBitsMode, stopBitsMode);
  if (e != aErrNone) {
    delete st;
    return e;
  }
  e = aStream_CreateCobsEncoding(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite,
                                 sSerialStreamDelete, st, stream);
  if (e != aErrNone) sSerialStreamDelete(st);
  return e;
}
