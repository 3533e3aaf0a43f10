// TCP socket streams against a local peer on 127.0.0.1.
// labels: threads
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "aStream.h"
#include "aStream_Socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening peer on a free loopback port.
struct Peer {
  int listener = -1;
  uint16_t port = 0;
  Peer() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 8);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(listener); }
  // The next connection, or -1 when none comes within the time.
  int accept(int timeoutMs = 5000) const {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept(listener, nullptr, nullptr);
  }
};

// Closes a connection with a reset instead of an orderly close.
void resetConnection(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

Bytes receive(int fd, size_t count, int timeoutMs = 5000) {
  Bytes out;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < count && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    std::vector<uint8_t> buf(std::min<size_t>(count - out.size(), 1 << 16));
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

// Reads count bytes through the stream, asking again while it is not ready.
Bytes readStream(aStreamRef s, size_t count, int timeoutMs = 5000) {
  Bytes out;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < count && Clock::now() < end) {
    uint8_t b;
    aErr e = aStream_Read(s, &b, 1);
    if (e == aErrNone) out.push_back(b);
    else if (e != aErrNotReady) ADD_FAILURE() << "read failed: " << e;
  }
  return out;
}

aErr writeStream(aStreamRef s, const std::string& text) {
  return aStream_Write(s, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Restores the process-wide short wait after a test changes it.
struct IdleWait {
  uint32_t saved = aStream_GetIdleWait();
  explicit IdleWait(uint32_t ms) { aStream_SetIdleWait(ms); }
  ~IdleWait() { aStream_SetIdleWait(saved); }
};

class SocketStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aStream_CreateSocket(kLoopback, peer.port, &s), aErrNone);
    conn = peer.accept();
    ASSERT_GE(conn, 0);
  }
  void TearDown() override {
    aStream_Destroy(&s);
    if (conn >= 0) close(conn);
  }
  Peer peer;
  aStreamRef s = nullptr;
  int conn = -1;
};

TEST(SocketStreamCreate, NothingListeningGivesResource) {
  int port;
  {
    Peer closed;  // a port that was free a moment ago and has no listener now
    port = closed.port;
  }
  aStreamRef s = reinterpret_cast<aStreamRef>(0x1);
  EXPECT_EQ(aStream_CreateSocket(kLoopback, static_cast<uint16_t>(port), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  Peer peer;
  EXPECT_EQ(aStream_CreateSocket(kLoopback, peer.port, nullptr), aErrResource);
}

TEST(SocketStreamCreate, APeerThatNeverAnswersTheConnectionIsGivenUpInSeconds) {
  // A listener with a full backlog that never accepts drops further
  // connection requests unanswered, as a host that is switched off does.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  aStreamRef s = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(aStream_CreateSocket(kLoopback, ntohs(a.sin_port), &s), aErrResource);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // the system's own wait is minutes
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST_F(SocketStream, MovesBytesBothWays) {
  EXPECT_EQ(writeStream(s, "hello"), aErrNone);
  EXPECT_EQ(writeStream(s, "!"), aErrNone);  // one byte goes through put
  EXPECT_EQ(receive(conn, 6), bytesOf("hello!"));
  ASSERT_EQ(send(conn, "world", 5, 0), 5);
  EXPECT_EQ(readStream(s, 5), bytesOf("world"));
}

// Many receives' worth of bytes, each receive served over many gets: none lost,
// repeated or reordered at the joins.
TEST_F(SocketStream, AStreamOfBytesArrivesWholeAndInOrder) {
  Bytes block(3 * 4096 + 4099);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::thread sender([&] {
    for (size_t at = 0; at < block.size(); at += 1000)  // arrives in uneven pieces
      send(conn, block.data() + at, std::min<size_t>(1000, block.size() - at), 0);
  });
  Bytes got = readStream(s, block.size(), 20000);
  sender.join();
  EXPECT_TRUE(got == block) << "received " << got.size() << " of " << block.size();
  uint8_t b;
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);  // nothing more than was sent
}

TEST_F(SocketStream, NothingWaitingIsNotReadyWithinTheShortWait) {
  for (uint32_t wait : {0u, 10u, 50u}) {
    IdleWait w(wait);
    uint8_t b;
    auto start = Clock::now();
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady) << "wait " << wait;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "wait " << wait;
  }
}

// The wait ends as soon as a byte arrives: a long wait still returns the byte
// well before it runs out.
TEST_F(SocketStream, AByteArrivingDuringTheWaitIsTakenAtOnce) {
  IdleWait w(20000);
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send(conn, "x", 1, 0);
  });
  uint8_t b = 0;
  auto start = Clock::now();
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNone);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(b, 'x');
  sender.join();
}

TEST_F(SocketStream, PartialSendsContinueAfterThePause) {
  // Far more than the socket buffers hold while the peer is not reading yet.
  Bytes block(24 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  Bytes got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    got = receive(conn, block.size(), 60000);
  });
  auto start = Clock::now();
  EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrNone);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(aSOCKET_RETRY_DELAY_MS));
  reader.join();
  EXPECT_TRUE(got == block) << "received " << got.size() << " of " << block.size();
}

TEST_F(SocketStream, ABusySocketStopsAfterItsTries) {
  Bytes block(64 << 20, 0x5A);  // the peer never reads
  auto start = Clock::now();
  EXPECT_EQ(aStream_Write(s, block.data(), block.size()), aErrTimeout);
  // Ten tries with a pause after each failed one but the last.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(9 * aSOCKET_RETRY_DELAY_MS));
}

TEST_F(SocketStream, AResetPeerIsReconnectedOnTheNextWrite) {
  resetConnection(conn);
  conn = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the reset arrive
  EXPECT_EQ(writeStream(s, "again"), aErrNone);
  conn = peer.accept();
  ASSERT_GE(conn, 0) << "no reconnection";
  EXPECT_EQ(receive(conn, 5), bytesOf("again"));
  ASSERT_EQ(send(conn, "ok", 2, 0), 2);
  EXPECT_EQ(readStream(s, 2), bytesOf("ok"));
}

TEST_F(SocketStream, AResetPeerIsReconnectedOnTheNextRead) {
  resetConnection(conn);
  conn = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t b;
  EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);  // reconnected, nothing sent yet
  conn = peer.accept();
  ASSERT_GE(conn, 0) << "no reconnection";
  ASSERT_EQ(send(conn, "r", 1, 0), 1);
  EXPECT_EQ(readStream(s, 1), bytesOf("r"));
}

// Bytes already taken from the old connection but not yet read belong to it:
// once the writer has replaced the connection, reads deliver only new bytes.
TEST_F(SocketStream, AReconnectionDropsBytesLeftFromTheOldConnection) {
  ASSERT_EQ(send(conn, "stale", 5, 0), 5);
  EXPECT_EQ(readStream(s, 1), bytesOf("s"));
  resetConnection(conn);
  conn = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(writeStream(s, "again"), aErrNone);
  conn = peer.accept();
  ASSERT_GE(conn, 0) << "no reconnection";
  EXPECT_EQ(receive(conn, 5), bytesOf("again"));
  ASSERT_EQ(send(conn, "new", 3, 0), 3);
  EXPECT_EQ(readStream(s, 3), bytesOf("new"));
}

TEST_F(SocketStream, APeerThatClosesReadsAsNotReadyUntilAWriteReconnects) {
  close(conn);  // orderly close
  conn = -1;
  uint8_t b;
  for (int i = 0; i < 5; i++) EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
  // The first write may still be accepted by the half-closed connection; the one
  // that meets the broken pipe reconnects and sends its bytes on the new one.
  std::string sent;
  int fresh = -1;
  for (int i = 0; i < 20 && fresh < 0; i++) {
    EXPECT_EQ(writeStream(s, "p"), aErrNone);
    fresh = peer.accept(100);
  }
  ASSERT_GE(fresh, 0) << "no reconnection";
  conn = fresh;
  EXPECT_EQ(receive(conn, 1), bytesOf("p"));
  EXPECT_EQ(peer.accept(200), -1);  // exactly one new connection
}

// The input and output sides meet the reset together: one of them reconnects,
// the other carries on over the new connection.
TEST_F(SocketStream, ReaderAndWriterShareOneReconnection) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> count{0};
  Bytes got;
  std::thread reader([&] {
    while (!stop) {
      uint8_t b;
      if (aStream_Read(s, &b, 1) != aErrNone) continue;
      got.push_back(b);
      count++;
    }
  });
  resetConnection(conn);
  conn = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(writeStream(s, "ping"), aErrNone);
  conn = peer.accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(receive(conn, 4), bytesOf("ping"));
  EXPECT_EQ(peer.accept(300), -1) << "the socket was replaced twice";
  ASSERT_EQ(send(conn, "pong", 4, 0), 4);
  for (int i = 0; i < 500 && count < 4; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  reader.join();
  EXPECT_EQ(got, bytesOf("pong"));
}

TEST(SocketStreamDestroy, ClosesTheConnection) {
  Peer peer;
  aStreamRef s = nullptr;
  ASSERT_EQ(aStream_CreateSocket(kLoopback, peer.port, &s), aErrNone);
  int conn = peer.accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(aStream_Destroy(&s), aErrNone);
  EXPECT_EQ(s, nullptr);
  char c;
  pollfd p{conn, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_LE(recv(conn, &c, 1, 0), 0);  // reset or end of stream
  close(conn);
}

}  // namespace
