// Packet queue throughput: one producer puts packets addressed round-robin to
// W waiting threads, each taking its own packets with a first-match wait.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "aPacket.h"
#include "packetfifo.h"

namespace {

bool sameAddress(const aPacket* packet, void* ref) {
  return packet->address == *static_cast<uint8_t*>(ref);
}

// Packets put and taken per second with `waiters` waiting threads.
double run(int waiters, int packets) {
  aPacketFifo fifo = aPacketFifo_Create();
  std::atomic<int> inFlight{0};
  std::atomic<int> lost{0};
  const int perWaiter = packets / waiters;
  const int window = 256;  // stays well under the queue's bound

  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < waiters; w++) {
    threads.emplace_back([&, w] {
      uint8_t address = (uint8_t)(2 * (w + 1));
      for (int i = 0; i < perWaiter; i++) {
        aPacket* got = aPacketFifo_AwaitFirst(fifo, sameAddress, &address, 10000);
        if (got == nullptr) {
          lost++;
          return;
        }
        aPacket_Destroy(&got);
        inFlight--;
      }
    });
  }
  uint8_t data[4] = {0x03, 0x07, 0x20, 0x01};
  for (int i = 0; i < perWaiter * waiters; i++) {
    while (inFlight.load() >= window) std::this_thread::yield();
    aPacket* packet = aPacket_CreateWithData((uint8_t)(2 * (i % waiters + 1)), 4, data);
    inFlight++;
    aPacketFifo_Put(fifo, packet);
    aPacket_Destroy(&packet);
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  aPacketFifo_Destroy(&fifo);
  if (lost.load() != 0) std::printf("  (%d waiters timed out)\n", lost.load());
  return perWaiter * waiters / seconds;
}

}  // namespace

int main() {
  const int packets = 200000;
  std::printf("packet queue put + await-first throughput (%d packets, one producer)\n", packets);
  for (int waiters : {1, 2, 8}) {
    run(waiters, packets / 10);  // warm-up
    double rate = run(waiters, packets);
    std::printf("%d waiting thread%s: %.0f packets/s\n", waiters, waiters == 1 ? " " : "s", rate);
  }
  return 0;
}
