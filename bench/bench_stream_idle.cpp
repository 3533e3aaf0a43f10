// Processor time of an idle stream reader: a thread that calls get in a loop,
// as a link's input thread does, on a connected TCP stream (and a serial port)
// where no byte ever arrives. Measured with the short wait of the stream kinds
// on and switched off, in the same run.
//
// Usage: bench_stream_idle [seconds per measurement, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "aStream.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"

namespace {

struct Result {
  double cpuSeconds;
  double wallSeconds;
  unsigned long long calls;
};

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs the reader loop on its own thread for the given time and returns the
// processor time that thread used.
Result idleReader(aStreamRef s, double seconds) {
  std::atomic<bool> running{true};
  Result r{};
  std::thread reader([&] {
    double cpu0 = threadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    unsigned long long calls = 0;
    while (running.load(std::memory_order_relaxed)) {
      uint8_t b;
      aStream_Read(s, &b, 1);
      calls++;
    }
    r.cpuSeconds = threadCpuSeconds() - cpu0;
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.calls = calls;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  reader.join();
  return r;
}

void report(const char* kind, const char* mode, const Result& r) {
  std::printf("%-8s %-22s cpu %7.3f s over %5.2f s  = %6.2f %% of one core  (%llu get calls)\n",
              kind, mode, r.cpuSeconds, r.wallSeconds, 100.0 * r.cpuSeconds / r.wallSeconds,
              r.calls);
}

void measure(const char* kind, aStreamRef s, double seconds) {
  uint32_t wait = aStream_GetIdleWait();
  char label[64];
  std::snprintf(label, sizeof label, "short wait %u ms", wait);
  report(kind, label, idleReader(s, seconds));
  aStream_SetIdleWait(0);
  report(kind, "short wait off", idleReader(s, seconds));
  aStream_SetIdleWait(wait);
}

bool benchTcp(double seconds) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listener");
    return false;
  }
  aStreamRef s = nullptr;
  if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), &s) != aErrNone) {
    std::fprintf(stderr, "cannot connect the TCP stream\n");
    return false;
  }
  int peer = accept(listener, nullptr, nullptr);
  measure("TCP", s, seconds);
  aStream_Destroy(&s);
  close(peer);
  close(listener);
  return true;
}

bool benchSerial(double seconds) {
  int master, slave;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return false;
  }
  aStreamRef s = nullptr;
  if (aStream_CreateSerial(name, 6, false, 0, 0, &s) != aErrNone) {
    std::fprintf(stderr, "cannot open the serial stream\n");
    return false;
  }
  measure("serial", s, seconds);
  aStream_Destroy(&s);
  close(slave);
  close(master);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  std::printf("Idle stream reader, %.1f s per measurement (target with the wait: under 1 %%)\n",
              seconds);
  bool ok = benchTcp(seconds);
  ok = benchSerial(seconds) && ok;
  return ok ? 0 : 1;
}
