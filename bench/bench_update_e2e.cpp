// Whole updates as a user runs them: the real updater against the virtual
// device, over the emulated USB bus and over TCP/IP (found by discovery), with
// 64 KiB and 1 MiB images, on the fast and on the plain path. Per run:
//  - the wall time of the updater process;
//  - its data phase: from the first loader block to the end of the loader
//    blocks, plus from the first firmware block to the end of the firmware
//    blocks (the console lines, time-stamped as they arrive);
//  - the fixed overhead: wall time less the data phase (start, connection,
//    loader start and reconnection, reboot wait, exit);
//  - beside it, from the same run, a raw single-threaded client doing the
//    identical exchange with the same device (same requests, packets and
//    transfers, nothing else), before and after the updater; the faster of
//    the two is the limit;
//  - processor time of the updater and of the raw client per MiB.
// Then `updater -D -t USB` with one USB device on the bus, and the processor
// time of one idle connected link to the USB device (this program again, as
// a link holder on the emulated bus, for a few seconds).
//
// Everything runs in a private network namespace made for the run (root and
// unshare needed): TCP/IP discovery sends multicast.
//
// Usage: bench_update_e2e [--quick] [--tcp | --usb] [--high-speed] [--rounds N] [--one-cpu]
//   --quick       64 KiB images only
//   --tcp, --usb  that transport only (no -D runs with --tcp)
//   --high-speed  the USB device runs at high speed (512-byte packets)
//   --rounds N    updater runs per case (default 1); each between raw runs.
//                 With N > 1 a line of medians and their spread follows,
//                 and the medians of each phase (loader, firmware) alone.
//   --one-cpu     everything (simulator, updater, raw client) on one CPU.
//
// Why --one-cpu: here the device is a process on the same machine. Each
// request and reply wakes the other side, and the scheduler puts the two
// ends of that ping-pong on one CPU or on two, by chance, and keeps them so
// for a whole phase. Across two CPUs of a virtual machine each wake-up
// costs tens of microseconds more, which moves a phase of the raw client or
// of the updater alike by 2-4 times from run to run. On one CPU both sides
// pay the same for every exchange, and the figure is the software's own
// cost; a real device is not a process on the host at all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/VirtualDeviceRunner.h"
#include "aLink.h"
#include "Spread.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kUsbSerial = "0E2E0001";
const char* const kTcpSerial = "0E2E0002";
const uint8_t kModule = 6;
const unsigned kLoaderBytes = 4096;
const uint32_t kLoaderAddress = 0x20000000;
const uint32_t kFirmwareAddress = 0x4000;
const char* const kNetnsAddress = "10.231.0.1";

// Upgrade command values (the device's loader protocol).
const uint8_t kUpgrade = 0x5F, kInit = 0, kData = 1, kPrepare = 3, kSum = 4, kWrite = 5, kStatus = 7;
const uint8_t kDataUei = 10, kOptionSet = 0x80, kOptionSetReply = 0xC0, kSpecifierRequest = 0x20,
              kBytesContinue = 0x80;
const unsigned kDataBytes = 26;  // image bytes per DATA packet
const unsigned kUeiBytes = 24;   // image bytes per packet of a UEI byte string

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// ---------------------------------------------------------------------------
// The raw client: packets over a TCP socket or the two bulk endpoints.

class RawPort {
 public:
  virtual ~RawPort() = default;
  virtual bool send(const std::vector<uint8_t>& bytes) = 0;
  // Next whole packet from the device.
  virtual bool receive(uint8_t* data, uint8_t* length) = 0;
};

class TcpPort : public RawPort {
 public:
  explicit TcpPort(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, kNetnsAddress, &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TcpPort() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::vector<uint8_t>& bytes) override {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool receive(uint8_t* data, uint8_t* length) override {
    uint8_t head[2];
    if (recv(fd_, head, 2, MSG_WAITALL) != 2) return false;
    *length = head[1];
    return head[1] == 0 || recv(fd_, data, head[1], MSG_WAITALL) == head[1];
  }

 private:
  int fd_ = -1;
};

// Keeps one IN transfer pending all the time (a reply completes it at once)
// and writes with synchronous OUT transfers, all on the one thread.
class UsbPort : public RawPort {
 public:
  explicit UsbPort(const char* serial) {
    if (libusb_init(&ctx_) != 0) return;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n && !handle_; i++) {
      libusb_device_descriptor dd;
      libusb_device_handle* h = nullptr;
      unsigned char text[64] = {0};
      if (libusb_get_device_descriptor(list[i], &dd) != 0 || dd.idVendor != 0x5E19) continue;
      if (libusb_open(list[i], &h) != 0) continue;
      if (libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text - 1) > 0 &&
          std::strcmp(reinterpret_cast<char*>(text), serial) == 0 && libusb_claim_interface(h, 0) == 0)
        handle_ = h;
      else
        libusb_close(h);
    }
    if (list) libusb_free_device_list(list, 1);
    in_ = libusb_alloc_transfer(0);
    if (handle_ && in_ && !submit()) {
      libusb_close(handle_);
      handle_ = nullptr;
    }
  }
  ~UsbPort() override {
    if (handle_) {
      if (pending_) {
        libusb_cancel_transfer(in_);
        while (!done_) libusb_handle_events_completed(ctx_, &done_);
      }
      libusb_release_interface(handle_, 0);
      libusb_close(handle_);
    }
    if (in_) libusb_free_transfer(in_);
    if (ctx_) libusb_exit(ctx_);
  }
  bool ok() const { return handle_ != nullptr; }
  bool send(const std::vector<uint8_t>& bytes) override {
    int done = 0;
    return libusb_bulk_transfer(handle_, 0x01, const_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                &done, 2000) == 0 &&
           done == static_cast<int>(bytes.size());
  }
  bool receive(uint8_t* data, uint8_t* length) override {
    while (bytes_.size() < 2 || bytes_.size() < 2u + bytes_[1]) {
      timeval wait{2, 0};
      while (!done_)
        if (libusb_handle_events_timeout_completed(ctx_, &wait, &done_) != 0) return false;
      pending_ = false;
      if (in_->status != LIBUSB_TRANSFER_COMPLETED) return false;
      bytes_.insert(bytes_.end(), buffer_, buffer_ + in_->actual_length);
      if (!submit()) return false;
    }
    *length = bytes_[1];
    std::copy(bytes_.begin() + 2, bytes_.begin() + 2 + *length, data);
    bytes_.erase(bytes_.begin(), bytes_.begin() + 2 + *length);
    return true;
  }

 private:
  static void LIBUSB_CALL completed(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }
  bool submit() {
    done_ = 0;
    libusb_fill_bulk_transfer(in_, handle_, 0x81, buffer_, sizeof buffer_, completed, &done_, 0);
    pending_ = libusb_submit_transfer(in_) == 0;
    return pending_;
  }

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  libusb_transfer* in_ = nullptr;
  int done_ = 0;
  bool pending_ = false;
  uint8_t buffer_[1024];
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> request(std::initializer_list<uint8_t> data) {
  std::vector<uint8_t> p;
  p.reserve(2 + data.size());
  p.push_back(kModule);
  p.push_back(static_cast<uint8_t>(data.size()));
  for (uint8_t b : data) p.push_back(b);
  return p;
}

// Waits for the upgrade reply 5F value; its data in reply (28 bytes).
bool awaitReply(RawPort& port, uint8_t value, uint8_t* reply) {
  uint8_t length = 0;
  while (port.receive(reply, &length))
    if (length >= 2 && reply[0] == kUpgrade && reply[1] == value) return true;
  return false;
}

bool exchange(RawPort& port, const std::vector<uint8_t>& bytes, uint8_t value, uint8_t* reply) {
  return port.send(bytes) && awaitReply(port, value, reply);
}

bool prepare(RawPort& port, uint32_t address, unsigned* blockSize) {
  uint8_t reply[32];
  if (!exchange(port, request({kUpgrade, kPrepare, 0, uint8_t(address >> 24), uint8_t(address >> 16),
                               uint8_t(address >> 8), uint8_t(address)}),
                kStatus, reply) ||
      reply[2] != 0)
    return false;
  *blockSize = (reply[3] << 8) | reply[4];
  return true;
}

// DATA packets, each acknowledged, then SUM.
bool plainRun(RawPort& port, unsigned bytes) {
  uint8_t reply[32];
  std::vector<uint8_t> packet = request({kUpgrade, kData});
  for (unsigned sent = 0; sent < bytes;) {
    const unsigned n = std::min(kDataBytes, bytes - sent);
    packet.resize(4 + n, static_cast<uint8_t>(sent));
    packet[1] = static_cast<uint8_t>(2 + n);
    if (!exchange(port, packet, kData, reply) || reply[2] != n) return false;
    sent += n;
  }
  return exchange(port, request({kUpgrade, kSum}), kStatus, reply) && reply[2] == 0;
}

// One UEI byte string (its packets in one write, as pooled output sends
// them), its set reply, then SUM.
bool fastRun(RawPort& port, unsigned bytes) {
  std::vector<uint8_t> string;
  for (unsigned sent = 0, seq = 0; sent < bytes; seq++) {
    const unsigned n = std::min(kUeiBytes, bytes - sent);
    sent += n;
    string.push_back(kModule);
    string.push_back(static_cast<uint8_t>(n + 4));
    string.push_back(kUpgrade);
    string.push_back(kDataUei | kOptionSet);
    string.push_back(kSpecifierRequest);
    string.insert(string.end(), n, static_cast<uint8_t>(seq));
    string.push_back(static_cast<uint8_t>((seq & 0x7F) | (sent < bytes ? kBytesContinue : 0)));
  }
  uint8_t reply[32];
  return exchange(port, string, kDataUei | kOptionSetReply, reply) &&
         exchange(port, request({kUpgrade, kSum}), kStatus, reply) && reply[2] == 0;
}

// The loader phase's data (the device runs its application): PREPARE and
// the block's DATA packets and SUM, after an untimed INIT. Seconds, or -1.
double rawLoader(RawPort& port) {
  uint8_t reply[32];
  unsigned blockSize = 0;
  if (!exchange(port, request({kUpgrade, kInit}), kInit, reply)) return -1;
  auto start = Clock::now();
  if (!prepare(port, kLoaderAddress, &blockSize) || !plainRun(port, kLoaderBytes)) return -1;
  return seconds(Clock::now() - start);
}

// The firmware phase's data (the device runs its loader): PREPARE, then per
// chunk of the device's block size the data, SUM and WRITE. Seconds, or -1.
double rawFirmware(RawPort& port, unsigned bytes, bool fast) {
  uint8_t reply[32];
  unsigned blockSize = 0;
  auto start = Clock::now();
  if (!prepare(port, kFirmwareAddress, &blockSize) || blockSize == 0) return -1;
  for (unsigned done = 0; done < bytes;) {
    const unsigned chunk = std::min(blockSize, bytes - done);
    if (!(fast ? fastRun(port, chunk) : plainRun(port, chunk))) return -1;
    if (!exchange(port, request({kUpgrade, kWrite, uint8_t(chunk >> 8), uint8_t(chunk)}), kStatus, reply) ||
        reply[2] != 0)
      return -1;
    done += chunk;
  }
  return seconds(Clock::now() - start);
}

// ---------------------------------------------------------------------------
// Child processes: the updater and the raw USB client (this program again,
// started with the USB test double's environment).

struct Env {
  std::vector<std::string> vars;
};

struct Child {
  int status = -1;
  double wall = 0;
  double cpu = 0;
  std::vector<std::pair<double, std::string>> lines;  // stdout, time-stamped on arrival
};

Child runChild(const std::vector<std::string>& argv, const Env& env) {
  Child result;
  int out[2];
  if (pipe(out) != 0) return result;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const std::string& e : env.vars) putenv(const_cast<char*>(e.c_str()));
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string buffer;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
    const double at = seconds(Clock::now() - start);
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
      result.lines.emplace_back(at, buffer.substr(0, nl));
  }
  close(out[0]);
  rusage usage{};
  if (pid > 0 && wait4(pid, &result.status, 0, &usage) == pid) {
    result.wall = seconds(Clock::now() - start);
    result.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  }
  return result;
}

bool succeeded(const Child& c) { return WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0; }

// Time from the first line starting with first to the next "Transferred " line.
double span(const Child& c, const char* first) {
  double from = -1;
  for (const auto& line : c.lines) {
    if (from < 0 && line.second.rfind(first, 0) == 0) from = line.first;
    else if (from >= 0 && line.second.rfind("Transferred ", 0) == 0) return line.first - from;
  }
  return -1;
}

bool mentions(const Child& c, const char* text) {
  for (const auto& line : c.lines)
    if (line.second.find(text) != std::string::npos) return true;
  return false;
}

// Raw client entry (child process on the emulated bus): prints seconds and
// processor seconds of one phase.
int rawUsbMain(const char* serial, const char* phase, unsigned bytes, bool fast) {
  UsbPort port(serial);
  if (!port.ok()) {
    printf("fail open\n");
    return 1;
  }
  const double cpu = threadCpu();
  const double took = std::strcmp(phase, "loader") == 0 ? rawLoader(port) : rawFirmware(port, bytes, fast);
  printf("%s %.6f %.6f\n", took < 0 ? "fail" : "ok", took, threadCpu() - cpu);
  return took < 0 ? 1 : 0;
}

// Idle link entry (child process on the emulated bus): connects a link to the
// device, lets it settle, then prints its processor seconds over the given
// wall seconds of idling.
int idleUsbMain(const char* serial, double seconds) {
  uint32_t id = aLink_CreateUSB(static_cast<uint32_t>(std::strtoul(serial, nullptr, 16)));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (id != 0 && aLink_GetStatus(id) != linkStatusRunning && Clock::now() < deadline) usleep(10000);
  if (id == 0 || aLink_GetStatus(id) != linkStatusRunning) {
    printf("fail link\n");
    if (id != 0) aLink_Destroy(&id);
    return 1;
  }
  usleep(500000);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  auto total = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const bool running = aLink_GetStatus(id) == linkStatusRunning;
  aLink_Destroy(&id);
  printf("%s %.6f %.6f\n", running ? "ok" : "fail", total(after) - total(before), wall);
  return running ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The virtual device and the runs.

class Bench {
 public:
  Bench(std::string self, std::string bin, bool highSpeed) : self_(std::move(self)), bin_(std::move(bin)) {
    highSpeed_ = highSpeed;
  }
  ~Bench() { stop(); }

  bool start(std::string* error) {
    char work[] = "/tmp/bench-update-e2e-XXXXXX";
    if (!mkdtemp(work)) return fail(error, "no work directory");
    work_ = work;
    const std::string config = work_ + "/devices.json";
    FILE* f = fopen(config.c_str(), "w");
    if (!f) return fail(error, "cannot write the device list");
    const char* speed = highSpeed_ ? "high" : "full";
    fprintf(f,
            R"({"devices": [{"serial": "%s", "model": 19, "module": %d, "links": ["usb"], "heartbeat_ms": 0,)"
            R"( "reboot_ms": 300, "usb_speed": "%s"},)"
            R"( {"serial": "%s", "model": 19, "module": %d, "links": ["tcp"], "heartbeat_ms": 0, "reboot_ms": 300}]})",
            kUsbSerial, kModule, speed, kTcpSerial, kModule);
    fclose(f);
    int out[2];
    if (pipe(out) != 0) return fail(error, "pipe");
    const std::string script = std::string(SOURCE_DIR) + "/tools/virtual-device/vdev.py";
    vdev_ = fork();
    if (vdev_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", script.c_str(), "--usb", "--config", config.c_str(), "--pty-dir", work_.c_str(),
             "--discovery-interface", kNetnsAddress, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[8192];
    bool ready = false;
    while (!ready && fgets(line, sizeof line, lines)) {
      const std::string text(line);
      const std::string event = VirtualDeviceRunner::field(text, "event");
      if (event == "\"control\"") controlPort_ = std::stoi(VirtualDeviceRunner::field(text, "port"));
      if (event == "\"link\"" && VirtualDeviceRunner::field(text, "kind") == "\"tcp\"")
        tcpPort_ = static_cast<uint16_t>(std::stoi(VirtualDeviceRunner::field(text, "port")));
      if (event == "\"usb\"") {
        env_.vars.push_back("LD_PRELOAD=" +
                            VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(text, "LD_PRELOAD")));
        env_.vars.push_back("UMOCKDEV_DIR=" +
                            VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(text, "UMOCKDEV_DIR")));
      }
      if (event == "\"error\"") return fail(error, text);
      ready = event == "\"ready\"";
    }
    vdevOut_ = lines;  // kept open: the simulator goes on printing state lines
    if (!ready || controlPort_ == 0 || tcpPort_ == 0 || env_.vars.empty())
      return fail(error, "the virtual device did not start");
    for (unsigned kib : {64u, 1024u}) {
      for (const char* serial : {kUsbSerial, kTcpSerial}) {
        const std::string bird = birdPath(serial, kib);
        const std::string make = bin_ + "/tools/birdtool/birdtool -o " + bird + " --serial " + serial +
                                 " --model Saffiron --build 1300 --version 2.13.0 --loader 0x20000000:random:4k"
                                 " --firmware 0x4000:random:" +
                                 std::to_string(kib) + "k >/dev/null";
        if (system(make.c_str()) != 0) return fail(error, "birdtool failed");
      }
    }
    return true;
  }

  void stop() {
    if (vdev_ > 0) {
      kill(vdev_, SIGTERM);
      waitpid(vdev_, nullptr, 0);
      vdev_ = -1;
    }
    if (vdevOut_) fclose(vdevOut_);
    vdevOut_ = nullptr;
    if (!work_.empty()) {
      const std::string clean = "rm -rf " + work_;
      if (system(clean.c_str()) != 0) fprintf(stderr, "could not remove %s\n", work_.c_str());
      work_.clear();
    }
  }

  std::string birdPath(const char* serial, unsigned kib) const {
    return work_ + "/" + serial + "-" + std::to_string(kib) + "k.bird";
  }

  // Sets the device's mode and waits until it runs (a reboot may still be under way).
  bool mode(const char* serial, const char* mode) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const std::string state = control(std::string(R"({"cmd": "state", "serial": ")") + serial + "\"}");
      const std::string now = VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(state, "mode"));
      if (now == mode) return true;
      if (now != "down") control(std::string(R"({"cmd": "set", "serial": ")") + serial + R"(", "mode": ")" + mode +
                                 "\"}");
      else usleep(20000);
    }
    return false;
  }

  // One raw exchange of a case: loader data in application mode, firmware
  // data in loader mode. Data seconds and processor seconds; false on failure.
  bool raw(bool usb, unsigned kib, bool fast, double* took, double* cpu) {
    const char* serial = usb ? kUsbSerial : kTcpSerial;
    double loader = -1, firmware = -1;
    *cpu = 0;
    if (!mode(serial, "app")) return false;
    if (usb) {
      loader = rawUsb("loader", kib, fast, cpu);
      if (!mode(serial, "loader")) return false;
      firmware = rawUsb("firmware", kib, fast, cpu);
    } else {
      TcpPort port(tcpPort_);
      if (!port.ok()) return false;
      double c = threadCpu();
      loader = rawLoader(port);
      *cpu += threadCpu() - c;
      if (!mode(serial, "loader")) return false;
      TcpPort again(tcpPort_);
      if (!again.ok()) return false;
      c = threadCpu();
      firmware = rawFirmware(again, kib * 1024, fast);
      *cpu += threadCpu() - c;
    }
    mode(serial, "app");
    *took = loader + firmware;
    lastLoader_ = loader;
    lastFirmware_ = firmware;
    return loader >= 0 && firmware >= 0;
  }

  // Phases of the last raw exchange (seconds).
  double lastLoader() const { return lastLoader_; }
  double lastFirmware() const { return lastFirmware_; }

  // Processor seconds of an idle connected USB link over wall seconds.
  bool idleUsbLink(double seconds, double* cpu, double* wall) {
    if (!mode(kUsbSerial, "app")) return false;
    Child c = runChild({self_, "--idle-usb", kUsbSerial, std::to_string(seconds)}, env_);
    return succeeded(c) && !c.lines.empty() && sscanf(c.lines[0].second.c_str(), "ok %lf %lf", cpu, wall) == 2;
  }

  Child updater(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin_ + "/updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-i");
    argv.push_back(work_);
    return runChild(argv, env_);
  }

 private:
  double rawUsb(const char* phase, unsigned kib, bool fast, double* cpu) {
    Child c = runChild({self_, "--raw-usb", kUsbSerial, phase, std::to_string(kib * 1024), fast ? "fast" : "plain"},
                       env_);
    double took = -1, used = 0;
    if (succeeded(c) && !c.lines.empty() && sscanf(c.lines[0].second.c_str(), "ok %lf %lf", &took, &used) == 2) {
      *cpu += used;
      return took;
    }
    return -1;
  }

  std::string control(const std::string& request) const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = request + "\n";
      if (::send(s, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c;
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && recv(s, &c, 1, 0) == 1 && c != '\n') answer += c;
      }
    }
    close(s);
    return answer;
  }

  bool fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }

  std::string self_, bin_, work_;
  bool highSpeed_ = false;
  double lastLoader_ = 0, lastFirmware_ = 0;
  pid_t vdev_ = -1;
  FILE* vdevOut_ = nullptr;
  int controlPort_ = 0;
  uint16_t tcpPort_ = 0;
  Env env_;
};

struct Case {
  bool usb;
  unsigned kib;
  bool fast;
};

void runCase(Bench& bench, const Case& c, int rounds, bool highSpeed) {
  const char* serial = c.usb ? kUsbSerial : kTcpSerial;
  const double mib = (kLoaderBytes + c.kib * 1024.0) / (1024.0 * 1024.0);
  char name[64];
  snprintf(name, sizeof name, "%s %4u KiB %s", c.usb ? (highSpeed ? "USB-HS" : "USB   ") : "TCP   ", c.kib,
           c.fast ? "fast " : "plain");
  double rawBest = 0, rawCpu = 0;
  std::vector<double> raws, rawCpus, walls, datas, fixeds, cpus, loaders, firmwares, rawLoaders, rawFirmwares;
  auto rawRun = [&]() {
    double took = 0, cpu = 0;
    if (!bench.raw(c.usb, c.kib, c.fast, &took, &cpu)) return;
    raws.push_back(took);
    rawLoaders.push_back(bench.lastLoader());
    rawFirmwares.push_back(bench.lastFirmware());
    rawCpus.push_back(cpu);
    if (rawBest == 0 || took < rawBest) {
      rawBest = took;
      rawCpu = cpu;
    }
  };
  rawRun();
  for (int round = 0; round < rounds; round++) {
    if (!bench.mode(serial, "app")) {
      printf("%s  the device did not come back\n", name);
      return;
    }
    std::vector<std::string> args{"-U", "-d", serial, "-f", bench.birdPath(serial, c.kib)};
    if (!c.fast) args.insert(args.end(), {"-m", "0"});
    Child run = bench.updater(args);
    rawRun();
    const double loader = span(run, "Transferring loader block 1 "), firmware = span(run, "Transferring firmware block 1 ");
    if (!succeeded(run) || loader < 0 || firmware < 0 || rawBest <= 0) {
      printf("%s  FAILED (exit %d, raw client %s)\n", name, WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1,
             rawBest > 0 ? "ok" : "failed");
      continue;
    }
    const double data = loader + firmware;
    walls.push_back(run.wall);
    datas.push_back(data);
    loaders.push_back(loader);
    firmwares.push_back(firmware);
    fixeds.push_back(run.wall - data);
    cpus.push_back(run.cpu);
    printf("%s %7.3f %7.3f %7.3f   %7.3f    %5.2f   %7.3f %7.3f    %5.2f%s\n", name, run.wall, data, run.wall - data,
           rawBest, rawBest / data, run.cpu / mib, rawCpu / mib, rawCpu > 0 ? run.cpu / rawCpu : 0,
           mentions(run, "Retry") ? "  (retried)" : "");
  }
  if (walls.size() < 2) return;
  // Medians over the rounds, each side against its own median: one lucky or
  // unlucky run on a shared machine moves neither.
  const Spread wall = spread(walls), data = spread(datas), fixed = spread(fixeds), cpu = spread(cpus),
               raw = spread(raws), rawCpuSpread = spread(rawCpus);
  printf("%s %7.3f %7.3f %7.3f   %7.3f    %5.2f   %7.3f %7.3f    %5.2f  median of %zu (raw runs %zu)\n", name,
         wall.median, data.median, fixed.median, raw.median, raw.median / data.median, cpu.median / mib,
         rawCpuSpread.median / mib, rawCpuSpread.median > 0 ? cpu.median / rawCpuSpread.median : 0, walls.size(),
         raws.size());
  printf("%*s spread: data %.3f-%.3f, fixed %.3f-%.3f, raw %.3f-%.3f, cpu/MiB %.3f-%.3f, raw-cpu/MiB %.3f-%.3f\n",
         static_cast<int>(strlen(name)), "", data.low, data.high, fixed.low, fixed.high, raw.low, raw.high,
         cpu.low / mib, cpu.high / mib, rawCpuSpread.low / mib, rawCpuSpread.high / mib);
  const Spread loader = spread(loaders), firmware = spread(firmwares), rawLoader = spread(rawLoaders),
               rawFirmware = spread(rawFirmwares);
  printf("%*s phases (median ms): loader %.1f (raw %.1f, raw/data %.2f), firmware %.1f (raw %.1f, raw/data %.2f)\n",
         static_cast<int>(strlen(name)), "", loader.median * 1e3, rawLoader.median * 1e3,
         rawLoader.median / loader.median, firmware.median * 1e3, rawFirmware.median * 1e3,
         rawFirmware.median / firmware.median);
}

void discover(Bench& bench, int runs) {
  for (int i = 0; i < runs; i++) {
    Child run = bench.updater({"-D", "-t", "USB"});
    int listed = 0;
    for (const auto& line : run.lines) listed += line.second.find(kUsbSerial) != std::string::npos;
    printf("updater -D -t USB, one USB device: %s, %d listed, wall %.3f s (goal at most 0.25 s)\n",
           succeeded(run) ? "ok" : "FAILED", listed, run.wall);
  }
}

std::string exePath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

// Binds this process, and so every process it starts, to the CPU it runs on
// now; that CPU, or -1.
int onOneCpu() {
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0) return -1;
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// Moves into a private network namespace (this program again under unshare);
// false when that is not possible.
bool privateNetwork(int argc, char** argv) {
  if (getenv("BENCH_E2E_NETNS")) {
    return system("ip link set lo up && ip link add vb0 type veth peer name vb1 && "
                  "ip addr add 10.231.0.1/24 dev vb0 && ip link set vb0 up multicast on && "
                  "ip link set vb1 up multicast on") == 0;
  }
  if (geteuid() != 0) return false;
  setenv("BENCH_E2E_NETNS", "1", 1);
  std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--net")};
  std::string self = exePath();
  args.push_back(const_cast<char*>(self.c_str()));
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--idle-usb") == 0) return idleUsbMain(argv[2], std::atof(argv[3]));
  if (argc >= 6 && std::strcmp(argv[1], "--raw-usb") == 0)
    return rawUsbMain(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])), std::strcmp(argv[5], "fast") == 0);
  bool quick = false, highSpeed = false, withUsb = true, withTcp = true, oneCpu = false;
  int rounds = 1;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--tcp") == 0) withUsb = false;
    else if (std::strcmp(argv[i], "--usb") == 0) withTcp = false;
    else if (std::strcmp(argv[i], "--high-speed") == 0) highSpeed = true;
    else if (std::strcmp(argv[i], "--one-cpu") == 0) oneCpu = true;
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!privateNetwork(argc, argv)) {
    fprintf(stderr, "a private network namespace is needed (root and unshare): TCP/IP discovery sends multicast\n");
    return 1;
  }
  int cpu = -1;
  if (oneCpu && (cpu = onOneCpu()) < 0) {
    fprintf(stderr, "could not bind to one CPU\n");
    return 1;
  }
  const std::string self = exePath();
  const std::string bin = self.substr(0, self.rfind('/')) + "/..";
  Bench bench(self, bin, highSpeed);
  std::string error;
  if (!bench.start(&error)) {
    fprintf(stderr, "virtual device: %s\n", error.c_str());
    return 1;
  }
  printf("Whole updates against the virtual device (USB at %s speed%s); times in seconds, data = loader + firmware "
         "blocks, fixed = wall - data, raw = the raw client's data time (faster of its runs before and after), "
         "cpu per MiB of data\n",
         highSpeed ? "high" : "full", cpu >= 0 ? (", all on CPU " + std::to_string(cpu)).c_str() : "");
  printf("run                   wall    data   fixed       raw  raw/data  cpu/MiB raw-cpu/MiB cpu/raw\n");
  for (bool usb : {true, false})
    for (unsigned kib : {64u, 1024u})
      for (bool fast : {true, false})
        if ((!quick || kib == 64) && (usb ? withUsb : withTcp)) runCase(bench, Case{usb, kib, fast}, rounds, highSpeed);
  printf("goals: fixed overhead of a 64 KiB update at most 0.8 s over USB and 0.45 s over TCP; raw/data at least "
         "0.9; cpu/raw on the plain path over TCP at most 1.5\n");
  if (withUsb) {
    discover(bench, 3);
    for (int run = 0; run < 3; run++) {
      double cpu = 0, wall = 0;
      if (bench.idleUsbLink(5.0, &cpu, &wall))
        printf("idle connected USB link: %.3f s processor time in %.1f s = %.2f %% of one core (goal under 1 %%)\n",
               cpu, wall, 100.0 * cpu / wall);
      else
        printf("idle connected USB link: FAILED\n");
    }
  }
  bench.stop();
  return 0;
}
