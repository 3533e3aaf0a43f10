// Serial port streams on pseudo-terminal pairs.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "aCRC8.h"
#include "aStream.h"
#include "aStream_Serial.h"

// The settings last applied to any terminal, seen on their way to the system:
// a pseudo-terminal keeps 8 data bits without parity whatever it is told, so
// the character format is checked here.
static termios gLastApplied;

extern "C" int tcsetattr(int fd, int action, const termios* t) {
  using Real = int (*)(int, int, const termios*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (t) gLastApplied = *t;
  return real(fd, action, t);
}

namespace {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal pair whose device side starts in cooked mode at 4800 baud,
// so that every setting the stream changes is visible.
struct Pty {
  int master = -1, slave = -1;
  std::string name;
  termios before{};
  Pty() {
    char path[256];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return;
    name = path;
    termios t;
    tcgetattr(slave, &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    tcsetattr(slave, TCSANOW, &t);
    tcgetattr(slave, &before);
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  termios now() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  // Bytes the stream sent, waiting up to a few seconds for count of them.
  Bytes drain(size_t count) const {
    Bytes out;
    for (int i = 0; i < 300 && out.size() < count; i++) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Reads count bytes, asking again while the stream is not ready.
Bytes readBytes(aStreamRef s, size_t count) {
  Bytes out;
  for (int tries = 0; tries < 2000 && out.size() < count; tries++) {
    uint8_t b;
    aErr e = aStream_Read(s, &b, 1);
    if (e == aErrNone) out.push_back(b);
    else if (e != aErrNotReady) ADD_FAILURE() << "read failed: " << e;
  }
  return out;
}

TEST(SerialStream, EachRateCodeSetsItsSpeedInRawMode) {
  const speed_t speeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  for (uint32_t code = 0; code < 8; code++) {
    SCOPED_TRACE("rate code " + std::to_string(code));
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.name.c_str(), code, false, 0, 0, &s), aErrNone);
    termios t = pty.now();
    EXPECT_EQ(cfgetospeed(&t), speeds[code]);
    EXPECT_EQ(cfgetispeed(&t), speeds[code]);
    EXPECT_EQ(t.c_lflag, 0u);  // no echo, no line editing, no signals
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));  // no flow control, no translation
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    EXPECT_TRUE(sameSettings(pty.now(), pty.before)) << "settings not restored";
  }
}

TEST(SerialStream, CharacterFormats) {
  struct Case {
    bool parity;
    uint32_t dataBits, stopBits;
    tcflag_t cflag, iflag;
  };
  const Case cases[] = {
      {false, 0, 0, CS8, IGNBRK},
      {true, 0, 0, CS8 | PARENB, IGNBRK | IGNPAR},
      {false, 1, 0, CS7, IGNBRK},
      {false, 0, 1, CS8 | CSTOPB, IGNBRK},
      {true, 1, 1, CS7 | PARENB | CSTOPB, IGNBRK | IGNPAR},
  };
  for (const Case& c : cases) {
    Pty pty;
    aStreamRef s = nullptr;
    ASSERT_EQ(aStream_CreateSerial(pty.name.c_str(), 6, c.parity, c.dataBits, c.stopBits, &s),
              aErrNone);
    termios asked = gLastApplied;
    EXPECT_EQ(asked.c_cflag & (CSIZE | PARENB | CSTOPB), c.cflag);
    EXPECT_EQ(asked.c_iflag, c.iflag);
    termios t = pty.now();
    EXPECT_EQ(t.c_cflag & CSTOPB, c.cflag & CSTOPB);
    EXPECT_EQ(t.c_iflag, c.iflag);
    aStream_Destroy(&s);
    EXPECT_TRUE(sameSettings(pty.now(), pty.before));
  }
}

TEST(SerialStream, MovesRawBytesBothWays) {
  Pty pty;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.name.c_str(), 6, false, 0, 0, &s), aErrNone);
  // Bytes that a cooked terminal would translate or act on pass unchanged.
  const Bytes out = {'h', '\n', '\r', 0x00, 0x03, 0x11, 0x13, 0x7F, 0xFF};
  EXPECT_EQ(aStream_Write(s, out.data(), out.size()), aErrNone);
  EXPECT_EQ(aStream_Write(s, out.data(), 1), aErrNone);  // through put
  Bytes expected = out;
  expected.push_back('h');
  EXPECT_EQ(pty.drain(expected.size()), expected);

  ASSERT_EQ(write(pty.master, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  EXPECT_EQ(readBytes(s, out.size()), out);

  // Nothing waiting: not ready, after no more than the short wait.
  uint8_t b;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

TEST(SerialStream, APortThatTakesNoBytesEndsTheWriteWithATimeout) {
  Pty pty;  // nobody reads the other side, so the terminal's buffers fill up
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.name.c_str(), 7, false, 0, 0, &s), aErrNone);
  const Bytes block(100000, 0x55);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A stream on the port, whose other side then goes away (an adapter unplugged).
aStreamRef vanishedPort(Pty& pty, bool packetized) {
  aStreamRef s = nullptr;
  aErr made = packetized ? aStream_CreateSerial_Packetized(pty.name.c_str(), 6, false, 0, 0, &s)
                         : aStream_CreateSerial(pty.name.c_str(), 6, false, 0, 0, &s);
  EXPECT_EQ(made, aErrNone);
  close(pty.master);
  pty.master = -1;
  return s;
}

TEST(SerialStream, AVanishedPortIsAFailureNotAnIdleLine) {
  Pty pty;
  aStreamRef s = vanishedPort(pty, false);
  ASSERT_NE(s, nullptr);
  uint8_t b;
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrIO);
  aStream_Destroy(&s);
}

TEST(SerialStream, AVanishedPortBehindFramingDoesNotSpinTheReader) {
  Pty pty;
  aStreamRef s = vanishedPort(pty, true);
  ASSERT_NE(s, nullptr);
  // The framing layer answers "not ready" for the failure, so a link reader
  // keeps asking; each answer must still cost the short wait.
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    calls++;
  }
  EXPECT_LE(calls, static_cast<int>(300 / aStream_GetIdleWait()) + 2);
  aStream_Destroy(&s);
}

TEST(SerialStream, OpenFailuresAndBadArguments) {
  Pty pty;
  aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
  EXPECT_EQ(aStream_CreateSerial("/dev/no-such-serial-port", 6, false, 0, 0, &s), aErrNotFound);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateSerial_Packetized("/dev/no-such-serial-port", 6, false, 0, 0, &s),
            aErrNotFound);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateSerial("/dev/null", 6, false, 0, 0, &s), aErrIO);  // not a terminal
  struct Case {
    const char* port;
    uint32_t rate, dataBits, stopBits;
  };
  const Case bad[] = {{pty.name.c_str(), 6, 2, 0},
                      {pty.name.c_str(), 6, 0, 2},
                      {pty.name.c_str(), 8, 0, 0},
                      {nullptr, 6, 0, 0}};
  for (const Case& c : bad) {
    s = reinterpret_cast<aStreamRef>(0x1);
    EXPECT_EQ(aStream_CreateSerial(c.port, c.rate, false, c.dataBits, c.stopBits, &s),
              aErrResource);
    EXPECT_EQ(aStream_CreateSerial_Packetized(c.port, c.rate, false, c.dataBits, c.stopBits, &s),
              aErrResource);
    EXPECT_EQ(s, reinterpret_cast<aStreamRef>(0x1));  // nothing opened, handle untouched
  }
  EXPECT_TRUE(sameSettings(pty.now(), pty.before));
  EXPECT_EQ(aStream_CreateSerial(pty.name.c_str(), 6, false, 0, 0, nullptr), aErrResource);
}

// Opened by a user without access rights (a child that drops root first).
TEST(SerialStream, RefusedAccessGivesPermission) {
  Pty pty;
  ASSERT_EQ(chmod(pty.name.c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    aStreamRef s = nullptr;
    aErr e = aStream_CreateSerial(pty.name.c_str(), 6, false, 0, 0, &s);
    _exit(e == aErrPermission && s == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "expected aErrPermission";
}

TEST(SerialStream, PacketizedPortCarriesFrames) {
  Pty pty;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSerial_Packetized(pty.name.c_str(), 6, false, 0, 0, &s), aErrNone);
  termios t = pty.now();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

  const Bytes packet = {0x02, 0x00};
  EXPECT_EQ(aStream_Write(s, packet.data(), packet.size()), aErrNone);
  const Bytes frame = {0x02, 0x02, 0x02, 0x91, 0x00};  // CRC-8/MAXIM of 02 00 is 0x91
  EXPECT_EQ(pty.drain(frame.size()), frame);

  ASSERT_EQ(write(pty.master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(readBytes(s, 2), packet);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  EXPECT_TRUE(sameSettings(pty.now(), pty.before));
}

}  // namespace
