// TCP socket stream kind.
//
// The input thread reads while the output thread writes, and either may find
// the connection broken and reconnect. A reader-writer lock keeps a descriptor
// from being closed while the other side is using it: reads and sends hold it
// shared, replacing the socket holds it exclusive. A generation count, bumped
// at each close, lets the side that comes second see that the other has
// already replaced the socket instead of closing the fresh one again.
//
// The reader keeps a small receive buffer: one receive takes every byte that
// is waiting, and the following gets are served from it without a system
// call. With nothing waiting, that receive itself waits the stream's short
// wait (a receive time-out on the socket), so an idle reader sleeps in one
// system call and a byte that arrives wakes it with no further one; sends
// never wait (MSG_DONTWAIT). The buffer belongs to the input side alone. It remembers the
// generation of the connection its bytes came from, so bytes left over from a
// connection that either side has since replaced are dropped, as the closed
// socket would have dropped them.
#include "aStream_Socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "aTime.h"

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kConnected = 1;
constexpr uint64_t kCloseDelayMs = 10;
constexpr int kConnectTimeoutMs = 5000;
constexpr size_t kReceiveBytes = 4096;

// Bytes taken from the socket and not yet delivered; used by get alone.
struct ReceiveBuffer {
  uint8_t bytes[kReceiveBytes];
  size_t next = 0;
  size_t end = 0;
  uint64_t generation = 0;  // of the connection the bytes came from
  // The receive time-out last set, and on which connection.
  uint32_t waitMs = 0;
  uint64_t waitGeneration = UINT64_MAX;
};

struct SocketState {
  uint16_t port;
  sockaddr_in peer;
  int fd = -1;          // guarded by lock
  uint32_t flags = 0;   // guarded by lock
  std::atomic<uint64_t> generation{0};  // changed under lock; read by get without it
  std::shared_mutex lock;
  ReceiveBuffer rx;
  uint16_t check;
};

SocketState* sState(void* ref) {
  SocketState* st = static_cast<SocketState*>(ref);
  return (st && st->check == kSocketCheck) ? st : nullptr;
}

// Caller holds the lock exclusively.
void sCloseLocked(SocketState* st) {
  st->flags &= ~kConnected;
  if (st->fd >= 0) close(st->fd);
  st->fd = -1;
  st->generation++;
}

aErr sSocketStreamClose(SocketState* st) {
  {
    std::unique_lock<std::shared_mutex> hold(st->lock);
    sCloseLocked(st);
  }
  aTime_MSSleep(kCloseDelayMs);
  return aErrNone;
}

// The socket stays in blocking mode: receives wait at most their time-out
// (set by the reader, sReceiveWait) and sends pass MSG_DONTWAIT.
aErr sSocketStreamSetOptions(int fd) {
  int on = 1;
  timeval none{0, 0};
  linger reset{1, 0};  // closing resets the connection at once
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
    return aErrIO;
  return aErrNone;
}

// Flags for the reader's receive on this connection: its time-out follows
// the stream's short wait (set again when that or the connection changed);
// a wait of 0 receives without waiting.
int sReceiveWait(SocketState* st, uint64_t generation) {
  const uint32_t waitMs = aStream_GetIdleWait();
  if (waitMs == 0) return MSG_DONTWAIT;
  ReceiveBuffer& rx = st->rx;
  if (rx.waitGeneration != generation || rx.waitMs != waitMs) {
    timeval tv{static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000) * 1000};
    if (setsockopt(st->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return MSG_DONTWAIT;
    rx.waitMs = waitMs;
    rx.waitGeneration = generation;
  }
  return 0;
}

// Connects with a bounded wait: a peer that never answers (a device switched
// off, a host gone) would otherwise hold the reconnecting thread, and with it
// the link's stop, for the system's whole connect time-out of minutes.
// Answers 0 or the failure's errno; the socket is left blocking.
int sConnectBounded(int fd, const sockaddr_in& peer) {
  int on = 1, off = 0;
  if (ioctl(fd, FIONBIO, &on) != 0) return errno;
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do ready = poll(&p, 1, kConnectTimeoutMs);
      while (ready < 0 && errno == EINTR);
      socklen_t length = sizeof err;
      if (ready == 0) err = ETIMEDOUT;
      else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    }
  }
  if (err == 0 && ioctl(fd, FIONBIO, &off) != 0) err = errno;
  return err;
}

// Connects, or reconnects after the connection of generation seen broke.
aErr sSocketStreamReset(SocketState* st, uint64_t seen) {
  if (!st) return aErrInitialization;
  {
    std::unique_lock<std::shared_mutex> hold(st->lock);
    if (st->generation != seen)  // the other side got here first
      return (st->flags & kConnected) ? aErrNone : aErrConnection;
    bool wasOpen = st->fd >= 0;
    sCloseLocked(st);
    seen = st->generation;
    if (wasOpen) {
      hold.unlock();
      aTime_MSSleep(kCloseDelayMs);
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return aErrIO;
  int err = sConnectBounded(fd, st->peer);
  if (err != 0) {
    close(fd);
    bool refused = err == EAGAIN || err == ECONNRESET || err == ETIMEDOUT || err == ECONNREFUSED;
    return refused ? aErrConnection : aErrIO;
  }
  if (sSocketStreamSetOptions(fd) != aErrNone) {
    close(fd);
    return aErrIO;
  }
  std::unique_lock<std::shared_mutex> hold(st->lock);
  if (st->generation != seen) {  // closed meanwhile by the stream's delete path
    close(fd);
    return aErrConnection;
  }
  st->fd = fd;
  st->flags |= kConnected;
  return aErrNone;
}

bool sBroken(int err) { return err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT; }

enum class Fill { Bytes, Nothing, PeerClosed, Broken, Failed };

// One receive of every byte waiting (up to the buffer's size) into the
// reader's buffer, waiting at most the short wait for the first.
Fill sFillBuffer(SocketState* st, uint64_t* gen, aErr* code) {
  std::shared_lock<std::shared_mutex> hold(st->lock);
  if (!(st->flags & kConnected)) {
    *code = aErrConnection;
    return Fill::Failed;
  }
  *gen = st->generation.load();
  ssize_t n = recv(st->fd, st->rx.bytes, sizeof st->rx.bytes, sReceiveWait(st, *gen));
  if (n == 0) return Fill::PeerClosed;
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Fill::Nothing;
    if (sBroken(err)) return Fill::Broken;
    *code = aErrConnection;
    return Fill::Failed;
  }
  st->rx.next = 0;
  st->rx.end = static_cast<size_t>(n);
  st->rx.generation = *gen;
  return Fill::Bytes;
}

// The next buffered byte, unless the buffer is empty or its connection has
// been replaced since (its bytes are then dropped).
bool sTakeBuffered(SocketState* st, uint8_t* byte) {
  ReceiveBuffer& rx = st->rx;
  if (rx.next == rx.end) return false;
  if (rx.generation != st->generation.load(std::memory_order_acquire)) {
    rx.next = rx.end = 0;
    return false;
  }
  *byte = rx.bytes[rx.next++];
  return true;
}

aErr sSocketStreamGet(uint8_t* byte, void* ref) {
  SocketState* st = sState(ref);
  if (!st || !byte) return aErrParam;
  if (sTakeBuffered(st, byte)) return aErrNone;
  for (int attempt = 0; attempt < 2; attempt++) {
    uint64_t gen = 0;
    aErr code = aErrNone;
    switch (sFillBuffer(st, &gen, &code)) {
      case Fill::Bytes:
        *byte = st->rx.bytes[st->rx.next++];
        return aErrNone;
      case Fill::Failed:
        return code;
      case Fill::Nothing:
        return aErrNotReady;
      case Fill::PeerClosed:
        // Readable for ever now: pause so that an idle reader does not spin
        // until a write finds the connection broken and reconnects.
        aTime_MSSleep(aStream_GetIdleWait());
        return aErrNotReady;
      case Fill::Broken:
        if (attempt > 0) return aErrConnection;
        code = sSocketStreamReset(st, gen);
        if (code != aErrNone) return code;
        break;
    }
  }
  return aErrConnection;
}

aErr sSocketStreamWrite(const uint8_t* data, uint64_t count, void* ref) {
  SocketState* st = sState(ref);
  if (!st || !data) return aErrParam;
  uint64_t sent = 0;
  int tries = 0;
  while (sent < count) {
    ssize_t n;
    int err = 0;
    uint64_t gen;
    {
      std::shared_lock<std::shared_mutex> hold(st->lock);
      if (!(st->flags & kConnected)) return aErrConnection;
      gen = st->generation.load();
      n = send(st->fd, data + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) err = errno;
    }
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      if (sent == count) break;
      tries = 1;
    } else if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
      tries++;
    } else if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) {
      aErr e = sSocketStreamReset(st, gen);
      if (e != aErrNone) return e;
      tries++;
    } else {
      return aErrIO;
    }
    if (tries >= aSOCKET_MAX_SEND_RETRY) return aErrTimeout;
    aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
  }
  return aErrNone;
}

aErr sSocketStreamPut(uint8_t byte, void* ref) { return sSocketStreamWrite(&byte, 1, ref); }

aErr sSocketStreamDelete(void* ref) {
  SocketState* st = sState(ref);
  if (!st) return aErrIO;
  sSocketStreamClose(st);
  st->flags = 0;
  st->check = 0;
  delete st;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (!stream) return aErrResource;
  *stream = nullptr;
  SocketState* st = new (std::nothrow) SocketState{};
  if (!st) return aErrResource;
  st->port = port;
  st->peer.sin_family = AF_INET;
  st->peer.sin_port = htons(port);
  st->peer.sin_addr.s_addr = address;
  st->check = kSocketCheck;
  if (sSocketStreamReset(st, st->generation.load()) != aErrNone) {
    st->check = 0;
    delete st;
    return aErrResource;
  }
  aStreamRef s = aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                sSocketStreamDelete, st);
  if (!s) {
    sSocketStreamDelete(st);
    return aErrResource;
  }
  *stream = s;
  return aErrNone;
}
