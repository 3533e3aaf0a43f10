#pragma once
// A client of the sharing server that speaks the wire protocol itself, through
// one DEALER socket: it sends what a test gives it, malformed or not, and
// reads the raw replies. One thread at a time.
#include <czmq.h>

#include <cstdint>
#include <vector>

class RawShareClient {
 public:
  // slowReader: it holds at most one message and a small kernel buffer.
  explicit RawShareClient(uint16_t port, bool slowReader = false) : m_socket(zsock_new(ZMQ_DEALER)) {
    if (slowReader) {
      zsock_set_rcvhwm(m_socket, 1);
      zsock_set_rcvbuf(m_socket, 2048);
    }
    zsock_connect(m_socket, "tcp://127.0.0.1:%u", static_cast<unsigned>(port));
  }
  ~RawShareClient() { zsock_destroy(&m_socket); }
  RawShareClient(const RawShareClient&) = delete;
  RawShareClient& operator=(const RawShareClient&) = delete;

  bool send(const std::vector<uint8_t>& wire) { return zsock_send(m_socket, "b", wire.data(), wire.size()) == 0; }
  // The next message (empty for a refusal); false when none comes within ms.
  bool receive(std::vector<uint8_t>* message, int ms) {
    zsock_set_rcvtimeo(m_socket, ms);
    zframe_t* frame = zframe_recv(m_socket);
    if (frame == nullptr) return false;
    message->assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    return true;
  }
  zsock_t* socket() { return m_socket; }

 private:
  zsock_t* m_socket;
};
