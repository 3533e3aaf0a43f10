// labels: threads
// The sharing server on a virtual device while one client misbehaves: two
// well-behaved clients in other processes (this binary started again in
// helper mode) keep asking the device for debug echoes, whose answers say
// whose request they answer, and must get all and only their own answers,
// each within their time-out. Beside them the test process sends what a
// hostile or broken client would: byte-sequence pieces without a start, a
// sequence left to expire, floods of unanswerable requests, a frame header
// announcing 1 GiB, a thousand stream subscribers that vanish, and requests
// that the device answers too late.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "RawShareClient.h"
#include "SelfExec.h"
#include "VirtualDeviceRunner.h"
#include "aLink.h"
#include "aServer_ZeroMQ.h"

// libzmq and CZMQ are not built with the thread sanitizer: hand-overs through
// their sockets (an actor's reply to the thread that configured it, the I/O
// thread's to a socket's user) are invisible to it, so reports whose stacks
// run through either library are suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\nrace:libczmq.so\n"; }

namespace {

using Clock = std::chrono::steady_clock;
typedef std::vector<uint8_t> Bytes;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint8_t kModule = 4;
const uint32_t kSerial = 0x40F5849A;
const char* kHelperVariable = "SHARING_HOSTILE_HELPER";  // "port tag seconds"
// A well-behaved client's time-out: its own request plus one other client's
// request that the device never answers (2 s), with room for a loaded machine.
const int kClientTimeoutMS = 5000;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { NetNamespace::enter(nullptr); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

Bytes sEcho(uint8_t tag, uint8_t k, uint8_t module = kModule) { return {module, 3, 0x17, tag, k}; }

// Helper mode: asks for echoes for the given time, one at a time; every
// answer must be the request itself and come within the time-out.
int sHelperMain() {
  const char* spec = getenv(kHelperVariable);
  if (spec == nullptr) return 0;
  unsigned port = 0, tag = 0, seconds = 0;
  if (sscanf(spec, "%u %u %u", &port, &tag, &seconds) != 3) _exit(2);
  uint32_t link = aLink_CreateClient(kLoopback, static_cast<uint16_t>(port), 0);
  std::string problem = link == 0 ? "no client link" : "";
  if (link != 0) aLink_SetSilenceLimit(link, 0);
  int answered = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (uint8_t k = 0; problem.empty() && Clock::now() < end; k++) {
    const Bytes request = sEcho(static_cast<uint8_t>(tag), k);
    aPacket* packet = aPacket_CreateWithData(request[0], request[1], request.data() + 2);
    aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    aPacket* answer = aLink_AwaitPacket(link, kClientTimeoutMS);
    Bytes got;
    if (answer != nullptr) {
      got.resize(answer->length + 2u);
      aPacket_GetBytes(answer, got.data(), got.size(), nullptr);
      aPacket_Destroy(&answer);
    }
    if (got.empty()) problem = "no answer to request " + std::to_string(k) + " within the time-out";
    else if (got != request) problem = "request " + std::to_string(k) + " got another client's answer";
    else answered++;
  }
  aPacket* extra = problem.empty() ? aLink_AwaitPacket(link, 500) : nullptr;
  if (extra != nullptr) problem = "an answer nobody asked for";
  aPacket_Destroy(&extra);
  if (problem.empty() && answered < 2) problem = "only " + std::to_string(answered) + " answers";
  aLink_Destroy(&link);
  if (!problem.empty()) fprintf(stderr, "helper %02X: %s\n", tag, problem.c_str());
  _exit(problem.empty() ? 0 : 1);
}
const int kHelper = sHelperMain();

pid_t sStartHelper(uint16_t port, uint8_t tag, int seconds) {
  return SelfExec::spawnHelper(kHelperVariable,
                               std::to_string(port) + " " + std::to_string(tag) + " " + std::to_string(seconds));
}

// The UEI error reply that refuses a set request, with the reason.
Bytes sRefusedSet(const Bytes& request, aErr code) {
  return {request[0], 4, request[2], static_cast<uint8_t>(0xC0 | (request[3] & 0x3F)),
          static_cast<uint8_t>((request[4] & 0x1F) | 0x80), static_cast<uint8_t>(code)};
}

// A piece of a byte-sequence set of the device's name (system option 32).
Bytes sNamePiece(uint8_t sequence, bool more) {
  Bytes p = {kModule, 28, 3, 0xA0, 0x20};
  p.resize(29, 'Z');
  p.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
  return p;
}
const Bytes kNameLast = {kModule, 6, 3, 0xA0, 0x20, 'Z', 'Z', 0x02};

long sStatusKB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  return -1;
}

// The server on a virtual device's TCP link, and two well-behaved clients in
// other processes.
class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(vdev.start(R"({"devices": [{"serial": "40F5849A", "model": 19, "module": 4, "links": ["tcp"]}]})",
                           &why))
        << why;
    device = aLink_CreateTCPIP(kSerial, kLoopback, vdev.tcpPort("40F5849A"));
    ASSERT_NE(device, 0u);
    aLink_SetSilenceLimit(device, 0);
    server = aServer_Create(device, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
  }
  void TearDown() override {
    for (pid_t pid : helpers) SelfExec::joinHelper(pid);
    if (server != nullptr) aServer_Destroy(&server);
    aLink_Destroy(&device);
  }
  void startHelpers(int seconds) {
    for (uint8_t tag : {0xA1, 0xA2}) {
      helpers.push_back(sStartHelper(port, tag, seconds));
      ASSERT_GT(helpers.back(), 0);
    }
  }
  void expectHelpersServed() {
    for (pid_t& pid : helpers) EXPECT_EQ(SelfExec::joinHelper(pid), 0) << "a well-behaved client (see its message above)";
    helpers.clear();
  }
  aServerLoad load() {
    aServerLoad l{};
    EXPECT_EQ(aServer_GetLoad(server, &l), aErrNone);
    return l;
  }
  // Waits until the broker's published load satisfies the test (10 s at most).
  template <typename Test>
  bool loadSettles(Test test) {
    for (int i = 0; i < 100; i++) {
      if (test(load())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string deviceState() { return vdev.control(R"({"cmd": "state", "serial": "40F5849A"})"); }

  VirtualDeviceRunner vdev;
  uint32_t device = 0;
  aServer* server = nullptr;
  uint16_t port = 0;
  std::vector<pid_t> helpers;
};

TEST_F(HostileClient, ByteSequencePiecesWithoutAStartNeverReachTheDevice) {
  startHelpers(4);
  RawShareClient hostile(port);
  int lasts = 0;
  for (int round = 0; round < 50; round++) {
    for (uint8_t sequence = 1; sequence < 20; sequence++) ASSERT_TRUE(hostile.send(sNamePiece(sequence, true)));
    ASSERT_TRUE(hostile.send(kNameLast));
    lasts++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Bytes message;
  for (int i = 0; i < lasts; i++) {
    ASSERT_TRUE(hostile.receive(&message, 5000)) << "refusal " << i;
    EXPECT_EQ(message, sRefusedSet(kNameLast, aErrPacket));
  }
  expectHelpersServed();
  EXPECT_EQ(VirtualDeviceRunner::field(deviceState(), "cmd_03"), "") << "a piece reached the device";
}

TEST_F(HostileClient, SequenceLeftToExpireIsRefusedNotCompleted) {
  startHelpers(4);
  RawShareClient hostile(port), busy(port);
  ASSERT_TRUE(hostile.send(sNamePiece(0, true)));
  ASSERT_TRUE(loadSettles([](const aServerLoad& l) { return l.pools == 1; }));
  // 2000 further UEI packets of any client end the sequence's collection.
  // Most are refused; a client that sends faster than it reads may not hear
  // of every one, so the flood counts as handled once nothing more comes.
  const Bytes modelGet = {kModule, 3, 3, 0x48, 0x20};
  Bytes message;
  for (int k = 0; k < 2100; k++) {
    ASSERT_TRUE(busy.send(modelGet));
    while (busy.receive(&message, 0)) {
    }
  }
  while (busy.receive(&message, 1000)) {
  }
  ASSERT_EQ(load().pools, 0u);
  ASSERT_TRUE(hostile.send(sNamePiece(1, true)));
  ASSERT_TRUE(hostile.send(kNameLast));
  ASSERT_TRUE(hostile.receive(&message, kClientTimeoutMS));
  EXPECT_EQ(message, sRefusedSet(kNameLast, aErrTimeout));
  expectHelpersServed();
  EXPECT_EQ(VirtualDeviceRunner::field(deviceState(), "name"), "\"Virtual Quorvelle\"");
}

TEST_F(HostileClient, FloodOfUnanswerableRequestsHoldsOthersOneDeviceWaitAtMost) {
  startHelpers(7);
  RawShareClient hostile(port);
  const int kFlood = 20000;
  int refusals = 0;
  Bytes message;
  auto drain = [&](int ms) {
    while (hostile.receive(&message, ms)) refusals += message.empty();
  };
  // Echo requests to a module nobody answers: each holds the device 2 s.
  for (int k = 0; k < kFlood; k++) {
    ASSERT_TRUE(hostile.send(sEcho(0xEE, static_cast<uint8_t>(k), 8)));
    if (k % 100 == 99) drain(0);
  }
  drain(1000);
  const aServerLoad after = load();
  EXPECT_LE(after.queued, 64u + 2u) << "the flooding client's own 64, and the helpers' one each";
  EXPECT_GE(after.refused, static_cast<uint64_t>(kFlood - 100));
  // It sends faster than it reads, so it may not hear of every refusal.
  EXPECT_GT(refusals, kFlood / 2) << "the flooding client is told, not left waiting";
  expectHelpersServed();
}

// Writes all of data; false when the peer has closed.
bool sSendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// True when the peer closes the connection within ms (reading and dropping
// whatever it sends before).
bool sClosedWithin(int fd, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buffer[256];
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

TEST_F(HostileClient, FrameAnnouncingOneGibibyteEndsThatConnectionOnly) {
  startHelpers(3);
  const long sizeBefore = sStatusKB("VmSize:");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // ZMTP 3.0 with the NULL mechanism: greeting, READY as a DEALER, then one
  // long frame whose header announces 1 GiB.
  uint8_t greeting[64] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 3, 0, 'N', 'U', 'L', 'L'};
  ASSERT_TRUE(sSendAll(fd, greeting, sizeof greeting));
  Bytes ready = {0x04, 28, 5, 'R', 'E', 'A', 'D', 'Y', 11};
  for (char c : std::string("Socket-Type")) ready.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {0, 0, 0, 6}) ready.push_back(b);
  for (char c : std::string("DEALER")) ready.push_back(static_cast<uint8_t>(c));
  ASSERT_TRUE(sSendAll(fd, ready.data(), ready.size()));
  const uint8_t header[9] = {0x02, 0, 0, 0, 0, 0x40, 0, 0, 0};
  ASSERT_TRUE(sSendAll(fd, header, sizeof header));
  std::vector<uint8_t> some(65536, 0);
  sSendAll(fd, some.data(), some.size());  // the server may have closed already
  EXPECT_TRUE(sClosedWithin(fd, 3000)) << "the server still reads the 1 GiB frame";
  close(fd);
  EXPECT_LT(sStatusKB("VmSize:") - sizeBefore, 256L * 1024) << "memory was set aside for the frame";
  expectHelpersServed();
}

TEST_F(HostileClient, ThousandStreamSubscribersThatVanishAreForgotten) {
  startHelpers(5);
  const Bytes enable = {kModule, 7, 93, 0x81, 0x20, kModule, 3, 27, 0};  // the temperature, streamed
  RawShareClient stays(port);
  ASSERT_TRUE(stays.send(enable));
  Bytes message;
  ASSERT_TRUE(stays.receive(&message, kClientTimeoutMS));
  for (int batch = 0; batch < 10; batch++) {
    std::vector<zsock_t*> sockets;
    for (int i = 0; i < 100; i++) {
      zsock_t* s = zsock_new(ZMQ_DEALER);
      ASSERT_NE(s, nullptr);
      zsock_set_linger(s, 2000);  // the enable leaves before the socket closes
      zsock_connect(s, "tcp://127.0.0.1:%u", static_cast<unsigned>(port));
      zsock_send(s, "b", enable.data(), enable.size());
      sockets.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (zsock_t*& s : sockets) zsock_destroy(&s);
  }
  EXPECT_TRUE(loadSettles([](const aServerLoad& l) { return l.subscribers == 1 && l.clients <= 3; }))
      << load().subscribers << " subscribers, " << load().clients << " clients";
  // The one that stayed still gets every batch: stream packets of the device.
  int streamed = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end && streamed < 3;) {
    if (stays.receive(&message, 500) && message.size() > 4 && (message[4] & 0x40)) streamed++;
  }
  EXPECT_GE(streamed, 3);
  expectHelpersServed();
}

TEST_F(HostileClient, AnswersTheDeviceGivesTooLateReachNobody) {
  // The device answers this client's echoes 2.5 s late: after the server has
  // given up on each, while the helpers' requests are in flight.
  const std::string answer = vdev.control(
      R"({"cmd": "fault", "serial": "40F5849A", "fault": {"name": "delay", "ms": 2500, "match": "17ee", "count": 3}})");
  ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
  startHelpers(9);
  RawShareClient slow(port);
  for (uint8_t k = 0; k < 3; k++) ASSERT_TRUE(slow.send(sEcho(0xEE, k)));
  Bytes message;
  std::vector<Bytes> got;
  for (const auto end = Clock::now() + std::chrono::seconds(9); Clock::now() < end;)
    if (slow.receive(&message, 500)) got.push_back(message);
  EXPECT_TRUE(got.empty()) << "a late answer was delivered";
  expectHelpersServed();
  EXPECT_NE(deviceState().find("\"hits\": 3"), std::string::npos) << "the device did not answer late";
}

}  // namespace
