// Firmware transfer figures against the virtual device:
//  - a 256 KiB image over TCP on loopback, on the plain path (acknowledged
//    DATA packets) and on the fast path (UEI byte strings, pooled output),
//    each beside a raw single-threaded client doing the identical exchange on
//    a raw socket with the same device in the same mode (its loader), run
//    before and after the transfer; the faster of its two runs is the limit;
//    for a device block size of 512 bytes and of 40000 bytes (a fast-path
//    string then runs through the link's full output queue at the rate the
//    link drains it);
//  - the real updater's peak memory for a whole update with a 1 MiB image,
//    run on the emulated USB bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/VirtualDeviceRunner.h"
#include "Module.h"
#include "Spread.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "aUEI.h"

using Telmorix::Quorvelle::aNexoConfig;
using Telmorix::Quorvelle::Module;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kSerial = "0B0B0001";
const size_t kImageBytes = 256 * 1024;
const uint8_t kDataPacketBytes = 28;  // 5F 01 and 26 image bytes

class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads one whole packet; false when the connection fails.
bool readPacket(int s, uint8_t* data, uint8_t* length) {
  uint8_t head[2];
  if (recv(s, head, 2, MSG_WAITALL) != 2) return false;
  *length = head[1];
  return head[1] == 0 || recv(s, data, head[1], MSG_WAITALL) == head[1];
}

// Waits for the reply whose data begin with 5F and value.
bool awaitUpgradeReply(int s, uint8_t value) {
  uint8_t data[32], length = 0;
  while (readPacket(s, data, &length))
    if (length >= 2 && data[0] == UpdaterEntity::cmdUPGRADE && data[1] == value) return true;
  return false;
}

int rawConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool rawExchange(int s, const uint8_t* bytes, size_t size, uint8_t value) {
  return send(s, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) && awaitUpgradeReply(s, value);
}

// The plain path's exchange done by hand on a raw socket: per chunk of the
// device's block size its DATA packets, each acknowledged before the next,
// then SUM and WRITE. Bytes per second, 0 on failure.
double rawPlainPath(uint16_t port, uint8_t module, size_t total, unsigned chunk) {
  int s = rawConnect(port);
  if (s < 0) return 0;
  const uint8_t cmd = UpdaterEntity::cmdUPGRADE;
  const uint8_t prepare[] = {module, 7, cmd, UpdaterEntity::val_UPGRADE_PREPARE, 0, 0, 0, 0x40, 0};
  const uint8_t sum[] = {module, 2, cmd, UpdaterEntity::val_UPGRADE_SUM};
  const uint8_t write[] = {module, 4, cmd, UpdaterEntity::val_UPGRADE_WRITE, static_cast<uint8_t>(chunk >> 8),
                           static_cast<uint8_t>(chunk)};
  uint8_t packet[2 + kDataPacketBytes] = {module, 0, cmd, UpdaterEntity::val_UPGRADE_DATA};
  double rate = 0;
  auto start = Clock::now();
  bool ok = rawExchange(s, prepare, sizeof prepare, UpdaterEntity::val_UPGRADE_STATUS);
  size_t done = 0;
  for (; ok && done < total; done += chunk) {
    for (unsigned sent = 0; ok && sent < chunk;) {
      const unsigned n = std::min(kDataPacketBytes - 2u, chunk - sent);
      packet[1] = static_cast<uint8_t>(n + 2);
      ok = rawExchange(s, packet, n + 4, UpdaterEntity::val_UPGRADE_DATA);
      sent += n;
    }
    ok = ok && rawExchange(s, sum, sizeof sum, UpdaterEntity::val_UPGRADE_STATUS) &&
         rawExchange(s, write, sizeof write, UpdaterEntity::val_UPGRADE_STATUS);
  }
  if (ok) rate = done / seconds(Clock::now() - start);
  close(s);
  return rate;
}

// The fast path's exchange done by hand on a raw socket: per chunk of the
// device's block size one UEI byte string sent back to back, its set reply,
// SUM and WRITE. What the device itself can take on that path, in bytes per
// second.
double rawFastPath(uint16_t port, uint8_t module, size_t total, unsigned chunk) {
  int s = rawConnect(port);
  if (s < 0) return 0;
  const uint8_t cmd = UpdaterEntity::cmdUPGRADE;
  const uint8_t prepare[] = {module, 7, cmd, UpdaterEntity::val_UPGRADE_PREPARE, 0, 0, 0, 0x40, 0};
  const uint8_t sum[] = {module, 2, cmd, UpdaterEntity::val_UPGRADE_SUM};
  const uint8_t write[] = {module, 4, cmd, UpdaterEntity::val_UPGRADE_WRITE, static_cast<uint8_t>(chunk >> 8),
                           static_cast<uint8_t>(chunk)};
  std::vector<uint8_t> string;
  for (unsigned sent = 0, seq = 0; sent < chunk; seq++) {
    const unsigned n = std::min(24u, chunk - sent);
    sent += n;
    string.push_back(module);
    string.push_back(static_cast<uint8_t>(n + 4));
    string.push_back(cmd);
    string.push_back(UpdaterEntity::val_UPGRADE_DATA_UEI | ueiOPTION_SET);
    string.push_back(ueiSPECIFIER_REQUEST);
    string.insert(string.end(), n, static_cast<uint8_t>(seq));
    string.push_back(static_cast<uint8_t>((seq & ueiBYTES_SEQUENCE_MASK) | (sent < chunk ? ueiBYTES_CONTINUE : 0)));
  }
  double rate = 0;
  auto start = Clock::now();
  bool ok = rawExchange(s, prepare, sizeof prepare, UpdaterEntity::val_UPGRADE_STATUS);
  size_t done = 0;
  for (; ok && done < total; done += chunk)
    ok = rawExchange(s, string.data(), string.size(), UpdaterEntity::val_UPGRADE_DATA_UEI | ueiOPTION_SETREPLY) &&
         rawExchange(s, sum, sizeof sum, UpdaterEntity::val_UPGRADE_STATUS) &&
         rawExchange(s, write, sizeof write, UpdaterEntity::val_UPGRADE_STATUS);
  if (ok) rate = done / seconds(Clock::now() - start);
  close(s);
  return rate;
}

// PREPARE and FirmwareTransfer of one image; bytes per second, 0 on failure.
double transfer(Module& module, bool fast, const std::vector<uint8_t>& block) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  if (fast && (entity.CheckUEIDataSupport() != aErrNone || entity.CheckPooledPacketsSupport() != aErrNone)) return 0;
  QuietDisplay display;
  unsigned short blockSize = 0;
  auto start = Clock::now();
  if (entity.TransferPrepare(block.data(), (unsigned)block.size(), 0, blockSize) != aErrNone) return 0;
  aErr err = entity.FirmwareTransfer(block.data(), (unsigned)block.size(), blockSize, display);
  double elapsed = seconds(Clock::now() - start);
  if (err != aErrNone) {
    printf("transfer failed: %d\n", err);
    return 0;
  }
  return (block.size() - UpdaterEntity::ADDRESS_BYTES) / elapsed;
}

std::unique_ptr<Module> connectTcp(VirtualDeviceRunner& vdev) {
  vdev.control(std::string(R"({"cmd": "set", "serial": ")") + kSerial + R"(", "mode": "loader"})");
  linkSpec spec{};
  spec.type = linkTypeTCPIP;
  spec.serialNumber = std::stoul(kSerial, nullptr, 16);
  spec.address = htonl(INADDR_LOOPBACK);
  spec.t.port = vdev.tcpPort(kSerial);
  std::unique_ptr<Module> module(new Module(2, true, 0));
  aNexoConfig config;
  config.enabled = false;
  config.fallback = false;
  module->setConfig(config);
  if (module->connectFromSpec(spec) != aErrNone) return nullptr;
  return module;
}

std::string exeDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string text(path);
  return text.substr(0, text.rfind('/'));
}

// Runs argv with extra environment and returns the child's own peak RSS in KiB
// (0 when it failed); the run's exit status goes to *status.
long childPeakKiB(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* status) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  rusage usage{};
  if (pid < 0 || wait4(pid, status, 0, &usage) != pid) return 0;
  return usage.ru_maxrss;
}

// The whole updater on a 1 MiB image over the emulated USB bus.
void peakMemory() {
  const std::string bin = exeDir() + "/..";
  char work[] = "/tmp/bench-update-XXXXXX";
  if (!mkdtemp(work)) return;
  const std::string bird = std::string(work) + "/big.bird";
  std::string make = bin + "/tools/birdtool/birdtool -o " + bird +
                     " --serial 0B0B0002 --model Saffiron --build 2 --loader 0x20000000:random:2k"
                     " --firmware 0x4000:random:1024k >/dev/null";
  if (system(make.c_str()) != 0) {
    printf("peak memory: birdtool failed\n");
    return;
  }
  // vdev on the USB bus in the background; its start-up lines name the environment.
  std::string config = std::string(work) + "/usb.json";
  FILE* f = fopen(config.c_str(), "w");
  fprintf(f, R"({"devices": [{"serial": "0B0B0002", "model": 19, "module": 6, "links": ["usb"], "heartbeat_ms": 0}]})");
  fclose(f);
  std::string lines = std::string(work) + "/vdev.out";
  std::string start = "python3 " + std::string(SOURCE_DIR) + "/tools/virtual-device/vdev.py --usb --pty-dir " + work +
                      " --config " + config + " > " + lines + " 2>/dev/null & echo $!";
  FILE* p = popen(start.c_str(), "r");
  int vdevPid = 0;
  if (!p || fscanf(p, "%d", &vdevPid) != 1) return;
  pclose(p);
  std::string preload, umockdev;
  for (int i = 0; i < 300 && umockdev.empty(); i++) {
    usleep(100000);
    FILE* in = fopen(lines.c_str(), "r");
    char line[4096];
    bool ready = false;
    while (in && fgets(line, sizeof line, in)) {
      std::string text(line);
      if (text.find("\"ready\"") != std::string::npos) ready = true;
      if (text.find("\"usb\"") != std::string::npos) {
        preload = VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(text, "LD_PRELOAD"));
        umockdev = VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(text, "UMOCKDEV_DIR"));
      }
    }
    if (in) fclose(in);
    if (!ready) umockdev.clear();
  }
  if (umockdev.empty()) {
    printf("peak memory: the USB test double did not start\n");
  } else {
    int status = 0;
    auto began = Clock::now();
    long kib = childPeakKiB({bin + "/updater", "-U", "-d", "0B0B0002", "-f", bird, "-i", work},
                            {"LD_PRELOAD=" + preload, "UMOCKDEV_DIR=" + umockdev}, &status);
    double took = seconds(Clock::now() - began);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("updater, whole update of a 1 MiB image over emulated USB: %s in %.1f s, peak memory %.1f MiB "
           "(target under 32 MiB)\n",
           ok ? "succeeded" : "FAILED", took, kib / 1024.0);
  }
  kill(vdevPid, SIGTERM);
  waitpid(vdevPid, nullptr, 0);
  std::string clean = std::string("rm -rf ") + work;
  if (system(clean.c_str()) != 0) fprintf(stderr, "could not remove %s\n", work);
}

void report(const char* path, const std::vector<double>& library, const std::vector<double>& raw) {
  const Spread lib = spread(library), limit = spread(raw);
  printf("  256 KiB over TCP loopback, %s path: %.0f bytes/s; a raw client doing the same exchange: %.0f bytes/s; "
         "%.2f of it (target at least 0.9)",
         path, lib.median, limit.median, limit.median > 0 ? lib.median / limit.median : 0);
  if (library.size() > 1)
    printf(" [medians of %zu rounds; library %.0f-%.0f, raw %.0f-%.0f]", library.size(), lib.low, lib.high,
           limit.low, limit.high);
  printf("\n");
}

}  // namespace

// Usage: bench_update [rounds]: each round is a library transfer per path
// between two raw runs (the faster raw run is that round's limit); with more
// than one round the figures are medians, with their spread.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
  VirtualDeviceRunner vdev;
  std::string error;
  std::string config = std::string(R"({"devices": [{"serial": ")") + kSerial +
                       R"(", "module": 2, "model": 19, "links": ["tcp"], "heartbeat_ms": 0, "block_size": 512}]})";
  if (!vdev.start(config, &error)) {
    fprintf(stderr, "virtual device: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> block(UpdaterEntity::ADDRESS_BYTES + kImageBytes);
  block[0] = 0x00, block[1] = 0x00, block[2] = 0x40, block[3] = 0x00;
  for (size_t i = UpdaterEntity::ADDRESS_BYTES; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

  // The library's transfers between two runs of the raw client, all with
  // the device running its loader; the faster raw run is the limit. First
  // with the device's block size at 512 bytes, then at 40000.
  const uint16_t port = vdev.tcpPort(kSerial);
  vdev.control(std::string(R"({"cmd": "set", "serial": ")") + kSerial + R"(", "mode": "loader"})");
  for (unsigned blockSize : {512u, 40000u}) {
    vdev.control(std::string(R"({"cmd": "set", "serial": ")") + kSerial + R"(", "block_size": )" +
                 std::to_string(blockSize) + "}");
    std::vector<double> plains, fasts, rawPlains, rawFasts;
    for (int round = 0; round < rounds; round++) {
      double rawPlain = rawPlainPath(port, 2, kImageBytes, blockSize);
      double rawFast = rawFastPath(port, 2, kImageBytes, blockSize);
      auto module = connectTcp(vdev);
      if (!module || rawPlain <= 0 || rawFast <= 0) {
        fprintf(stderr, "cannot reach the virtual device\n");
        return 1;
      }
      plains.push_back(transfer(*module, false, block));
      module = connectTcp(vdev);
      fasts.push_back(module ? transfer(*module, true, block) : 0);
      module.reset();
      rawPlains.push_back(std::max(rawPlain, rawPlainPath(port, 2, kImageBytes, blockSize)));
      rawFasts.push_back(std::max(rawFast, rawFastPath(port, 2, kImageBytes, blockSize)));
    }
    const double plain = spread(plains).median, fast = spread(fasts).median;
    printf("block size %u:\n", blockSize);
    report("plain", plains, rawPlains);
    report("fast", fasts, rawFasts);
    printf("  fast path / plain path: %.1f (target at least 5)\n", plain > 0 ? fast / plain : 0);
  }
  vdev.stop();
  peakMemory();
  return 0;
}
