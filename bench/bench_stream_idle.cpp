// Processor time of an idle stream reader: a thread that calls get in a loop,
// as a link's input thread does, on a connected TCP stream, a serial port and
// a device on the emulated USB bus, where no byte ever arrives. Measured with
// the short wait of the stream kinds on and switched off, in the same run.
// For USB the emulation's own process is measured beside the reader (its
// time is the emulation's, not the reader's), and the limit is a raw reader
// in the same run: one IN transfer kept pending and libusb waiting for it in
// one call a second, the least a reader that must notice a stop can do.
//
// Usage: bench_stream_idle [seconds per measurement, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <libusb.h>

#include <fstream>
#include <sstream>
#include <string>

#include "aStream.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"
#include "aStream_USB.h"
#include "qvusb.h"
#ifdef QV_HAVE_TESTSUPPORT
#include "UsbDouble.h"
static const bool kUnderUsbDouble = UsbDouble::ensureHarness(SOURCE_DIR);
#endif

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

// Processor seconds a process has used (user and system), from /proc; -1
// when it cannot be read.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; i++)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / sysconf(_SC_CLK_TCK);
}

// The emulation's process whose time is shown beside a USB reader's (0: none).
pid_t gEmulation = 0;

void report(const char* kind, const char* mode, const Result& r, double emulationCpu = -1) {
  std::printf("%-8s %-22s cpu %7.3f s over %5.2f s  = %6.2f %% of one core  (%llu get calls)", kind, mode,
              r.cpuSeconds, r.wallSeconds, 100.0 * r.cpuSeconds / r.wallSeconds, r.calls);
  if (emulationCpu >= 0) std::printf("; emulation process %6.2f %%", 100.0 * emulationCpu / r.wallSeconds);
  std::printf("\n");
}

void measureOnce(const char* kind, const char* label, aStreamRef s, double seconds) {
  const double emulation0 = gEmulation ? processCpuSeconds(gEmulation) : -1;
  Result r = idleReader(s, seconds);
  report(kind, label, r, gEmulation ? processCpuSeconds(gEmulation) - emulation0 : -1);
}

// waitMs: how long the kind's get waits with the short wait on.
void measure(const char* kind, aStreamRef s, double seconds, uint32_t waitMs) {
  uint32_t wait = aStream_GetIdleWait();
  char label[64];
  std::snprintf(label, sizeof label, "wait %u ms", waitMs);
  measureOnce(kind, label, s, seconds);
  aStream_SetIdleWait(0);
  measureOnce(kind, "short wait off", s, seconds);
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
  measure("TCP", s, seconds, aStream_GetIdleWait());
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
  measure("serial", s, seconds, aStream_GetIdleWait());
  aStream_Destroy(&s);
  close(slave);
  close(master);
  return true;
}

#ifdef QV_HAVE_TESTSUPPORT
const uint32_t kUsbSerial = 0x1D1E0001;

// The limit: a raw reader with one IN transfer pending, waiting in libusb a
// second at a time, measured like the stream's reader.
Result rawUsbReader(double seconds) {
  Result r{};
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return r;
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, QVUSB_VENDOR_ID, 0x13);
  if (h == nullptr || libusb_claim_interface(h, 0) != 0) {
    if (h) libusb_close(h);
    libusb_exit(ctx);
    return r;
  }
  static unsigned char buffer[64];
  int done = 0;
  libusb_transfer* t = libusb_alloc_transfer(0);
  libusb_fill_bulk_transfer(
      t, h, 0x81, buffer, sizeof buffer, [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; }, &done, 0);
  libusb_submit_transfer(t);
  std::atomic<bool> running{true};
  std::thread reader([&] {
    double cpu0 = threadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    while (running.load() && !done) {
      timeval wait{1, 0};
      libusb_handle_events_timeout_completed(ctx, &wait, &done);
      r.calls++;
    }
    r.cpuSeconds = threadCpuSeconds() - cpu0;
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  const double emulation0 = processCpuSeconds(gEmulation);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  reader.join();
  report("USB", "raw, pending transfer", r, processCpuSeconds(gEmulation) - emulation0);
  libusb_cancel_transfer(t);
  while (!done) libusb_handle_events_completed(ctx, &done);
  libusb_free_transfer(t);
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(ctx);
  return r;
}

bool benchUsb(double seconds) {
  char add[128];
  std::snprintf(add, sizeof add, "add name=idle,pid=0x13,serial=%08X,mps=64,model=sink", kUsbSerial);
  if (UsbDouble::command(add) != "idle") {
    std::fprintf(stderr, "cannot add the emulated USB device\n");
    return false;
  }
  gEmulation = getppid();  // the harness runs this program as its child
  rawUsbReader(seconds);
  aStreamRef s = nullptr;
  if (aStream_CreateUSB(kUsbSerial, &s) != aErrNone) {
    std::fprintf(stderr, "cannot open the USB stream\n");
    return false;
  }
  measure("USB", s, seconds, std::max<uint32_t>(aStream_GetIdleWait(), QVUSB_IDLE_READ_MS));
  aStream_Destroy(&s);
  gEmulation = 0;
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  std::printf("Idle stream reader, %.1f s per measurement (target with the wait: under 1 %%)\n",
              seconds);
  bool ok = benchTcp(seconds);
  ok = benchSerial(seconds) && ok;
#ifdef QV_HAVE_TESTSUPPORT
  ok = benchUsb(seconds) && ok;
#endif
  return ok ? 0 : 1;
}
