// Router network scan against the virtual device on TCP loopback: a router
// with three devices on its I2C bus. Prints the time of whole scans (126 bus
// addresses, the router's own skipped) beside 126 raw request/reply round
// trips of the same I2C probe through the same link, measured in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Entity.h"
#include "Module.h"
#include "Updater.h"
#include "../tests/support/VirtualDeviceRunner.h"

using Telmorix::Quorvelle::aNexoConfig;
using Telmorix::Quorvelle::Module;
using Telmorix::Quorvelle::SystemClass;
using Clock = std::chrono::steady_clock;

namespace {

// Five rounds give five samples per figure, so the median is the third smallest after sorting.
constexpr int kRounds = 5;
constexpr int kProbes = 126;
// The serial from kConfig, given to the connection spec and to the scan so the scan knows which
// bus member is the router itself.
constexpr uint32_t kRouterSerial = 0xD272031D;

// One router at module 2 reachable over TCP, with three children on its bus at addresses 16, 100
// and 252; main expects the scan to find exactly these three.
const char* kConfig = R"({"devices": [{"serial": "D272031D", "module": 2, "links": ["tcp"], "children": [
  {"serial": "2181F0EE", "bus_address": 16, "model": 20},
  {"serial": "2181F0EF", "bus_address": 100, "model": 19},
  {"serial": "2181F0F0", "bus_address": 252, "model": 19}]}]})";

// Drops every progress and info callback so printing does not enter the timings; only error text
// reaches stderr.
class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { std::fprintf(stderr, "%s\n", text); }
};

double _ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in round order; needs at least
// one value and picks the upper middle for even sizes.
double _median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// 126 I2C writes to an absent bus address, each sent and its refusal awaited.
bool _raw_round_trips(Module& router, double* ms) {
  SystemClass system;
  system.init(&router, 0);
  // Routing must be switched to this host before raw packets are exchanged; it is switched back at
  // the end whatever the outcome.
  if (system.routeToMe(1) != aErrNone) return false;
  Telmorix::Quorvelle::Link* link = router.getLink();
  const uint8_t request[6] = {0, 0x42, 2, 3, 0, 0};  // index, address, length, speed, data
  // Passed with its length to receivePacket as the reply to wait for, so each probe waits for the
  // router's answer to that request.
  const uint8_t match[4] = {8, 0, 0x42, 0};
  bool ok = true;
  auto start = Clock::now();
  // The loop ends at the first failed send or receive, but the elapsed time is still stored before
  // returning false.
  for (int i = 0; i < kProbes && ok; i++) {
    ok = link->sendPacket(router.getModuleAddress(), 8, sizeof request, request) == aErrNone;
    // The length is set again on every pass because receivePacket takes it by pointer.
    uint8_t reply[aPACKETMAXDATA], length = sizeof match;
    ok = ok && link->receivePacket(router.getModuleAddress(), match, &length, reply) == aErrNone;
  }
  *ms = _ms(Clock::now() - start);
  system.routeToMe(0);
  return ok;
}

}  // namespace

int main() {
  VirtualDeviceRunner vdev;
  std::string error;
  if (!vdev.start(kConfig, &error)) {
    std::fprintf(stderr, "virtual device: %s\n", error.c_str());
    return 1;
  }
  linkSpec spec{};
  spec.type = linkTypeTCPIP;
  spec.serialNumber = kRouterSerial;
  spec.model = 19;
  spec.address = 0x0100007FU;  // 127.0.0.1, network order
  spec.t.port = vdev.tcpPort("D272031D");

  QuietDisplay display;
  Module router(2, 0);
  // The connect is attempted only when _disableNexo succeeded, so err carries the first failure of
  // the two.
  aErr err = Updater::_disableNexo(router, display);
  if (err == aErrNone) err = router.connectFromSpec(spec);
  if (err != aErrNone) {
    std::fprintf(stderr, "cannot connect to the virtual router: %d\n", static_cast<int>(err));
    return 1;
  }

  std::vector<double> scans, raws;
  size_t devices = 0;
  // Each round times one scan followed by one raw run, so both figures see the same link
  // conditions.
  for (int round = 0; round < kRounds; round++) {
    auto start = Clock::now();
    // Only the last round's device count is kept, and that count decides the exit status.
    devices = Updater::_scan_router_network(router, spec, kRouterSerial, linkTypeTCPIP, display).size();
    scans.push_back(_ms(Clock::now() - start));
    double raw = 0;
    if (!_raw_round_trips(router, &raw)) {
      std::fprintf(stderr, "raw round trips failed\n");
      return 1;
    }
    raws.push_back(raw);
  }
  router.disconnect();

  std::printf("router scan, 126 addresses (own skipped), %zu devices found, TCP loopback, %d rounds\n", devices,
              kRounds);
  std::printf("  whole scan:               median %8.1f ms   min %8.1f ms\n", _median(scans),
              *std::min_element(scans.begin(), scans.end()));
  std::printf("  126 raw I2C round trips:  median %8.1f ms   min %8.1f ms\n", _median(raws),
              *std::min_element(raws.begin(), raws.end()));
  std::printf("  scan / raw:               %.2f\n", _median(scans) / _median(raws));
  // Exits with 0 only when the last scan found all three configured children.
  return devices == 3 ? 0 : 1;
}
