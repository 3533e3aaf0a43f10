// labels: threads
// Device sharing: the network client stream against a bare ROUTER socket, and
// the sharing server between a stand-in TCP device and its clients (routing,
// byte sequences, refused route changes, streams, unanswered and flushed
// requests, discovery, orderly stop). A client in a second process is this
// binary started again in helper mode. Discovery and non-loopback addresses
// need the private network namespace that the process enters at start.
#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestDevice.h"
#include "Module.h"
#include "NetNamespace.h"
#include "RawShareClient.h"
#include "SelfExec.h"
#include "VirtualDeviceRunner.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aMulticast.h"
#include "aServer_ZeroMQ.h"
#include "aStream_Socket.h"
#include "aStream_ZeroMQClient.h"
#include "aUEI.h"

// libzmq and CZMQ are not built with the thread sanitizer: hand-overs through
// their sockets (an actor's reply to the thread that configured it, the I/O
// thread's to a socket's user) are invisible to it, so reports whose stacks
// run through either library are suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\nrace:libczmq.so\n"; }

namespace {

using Clock = std::chrono::steady_clock;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint8_t kModule = 4;
const uint32_t kSerial = 0x40F5849A;
const char* kHelperVariable = "SHARING_TEST_HELPER";
const char* kModuleHelperVariable = "SHARING_TEST_MODULE";
const uint32_t kBuild = 4321;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { NetNamespace::enter(nullptr); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

#define REQUIRE_NAMESPACE()                                                   \
  do {                                                                        \
    std::string why;                                                          \
    if (!NetNamespace::enter(&why)) GTEST_SKIP() << "no private network: " << why; \
  } while (0)

uint32_t sClient(uint16_t port, uint32_t address = kLoopback) {
  uint32_t id = aLink_CreateClient(address, port, 0);
  if (id != 0) aLink_SetSilenceLimit(id, 0);  // no liveness queries among the test's packets
  return id;
}

bool sPut(uint32_t link, const Bytes& wire) {
  static const uint8_t kNone = 0;
  aPacket* packet = aPacket_CreateWithData(wire[0], wire[1], wire.size() > 2 ? wire.data() + 2 : &kNone);
  aErr err = aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  return err == aErrNone;
}

Bytes sAwait(uint32_t link, int ms) {
  aPacket* packet = aLink_AwaitPacket(link, static_cast<uint64_t>(ms));
  if (packet == nullptr) return {};
  Bytes wire(static_cast<size_t>(packet->length) + 2);
  aPacket_GetBytes(packet, wire.data(), wire.size(), nullptr);
  aPacket_Destroy(&packet);
  return wire;
}

// A debug echo request: the device's answer is the request itself, so every
// answer says whose request it answers.
Bytes sRequest(uint8_t tag, uint8_t k, uint8_t module = kModule) { return {module, 3, 0x17, tag, k}; }

// Sends count requests at once and checks that exactly their answers come
// back, in order. Empty when all is well, else what went wrong.
std::string sExchange(uint32_t link, uint8_t tag, int count) {
  for (int k = 0; k < count; k++)
    if (!sPut(link, sRequest(tag, static_cast<uint8_t>(k)))) return "put failed";
  for (int k = 0; k < count; k++) {
    Bytes answer = sAwait(link, 8000);
    if (answer != sRequest(tag, static_cast<uint8_t>(k)))
      return "answer " + std::to_string(k) + " of client " + std::to_string(tag) + " wrong or missing";
  }
  Bytes extra = sAwait(link, 300);
  return extra.empty() ? "" : "an answer too many";
}

linkSpec sSharedSpec(uint16_t port) {
  linkSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.type = linkTypeANexo;
  spec.address = kLoopback;
  spec.t.port = port;
  return spec;
}

// Module helper: a Module with the default configuration reaches the device
// through the server at the port and reads its build number.
void sModuleHelper(const char* port) {
  using Telmorix::Quorvelle::Module;
  std::string problem;
  {
    Module module(6, 19);
    uint32_t build = 0;
    aErr err = module.connectFromSpec(sSharedSpec(static_cast<uint16_t>(atoi(port))));
    if (err != aErrNone) problem = std::string("connect: ") + aError_GetErrorText(err);
    if (problem.empty() && module.getBuild(&build) != aErrNone) problem = "no build number";
    if (problem.empty() && build != kBuild) problem = "wrong build number " + std::to_string(build);
  }
  if (!problem.empty()) fprintf(stderr, "module helper: %s\n", problem.c_str());
  _exit(problem.empty() ? 0 : 1);
}

// Helper mode: this binary started again as a second client process.
int sHelperMain() {
  if (const char* port = getenv(kModuleHelperVariable)) sModuleHelper(port);
  const char* port = getenv(kHelperVariable);
  if (port == nullptr) return 0;
  uint32_t link = sClient(static_cast<uint16_t>(atoi(port)));
  std::string problem = link != 0 ? sExchange(link, 0xC0, 25) : "no client link";
  aLink_Destroy(&link);
  if (!problem.empty()) fprintf(stderr, "helper: %s\n", problem.c_str());
  _exit(problem.empty() ? 0 : 1);
}
const int kHelper = sHelperMain();

pid_t sStartHelper(uint16_t port, const char* variable = kHelperVariable) {
  return SelfExec::spawnHelper(variable, std::to_string(port));
}

// Device packets of one kind, as the device received them.
std::vector<Bytes> sOnly(const std::vector<Bytes>& all, uint8_t command) {
  std::vector<Bytes> out;
  for (const Bytes& p : all)
    if (p.size() > 2 && p[0] == kModule && p[2] == command) out.push_back(p);
  return out;
}

// A stand-in device on TCP behind a sharing server on the loopback interface.
class SharedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    device = aLink_CreateTCPIP(kSerial, TcpDevice::address(), tcp.port());
    ASSERT_NE(device, 0u);
    aLink_SetSilenceLimit(device, 0);
    server = aServer_Create(device, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    for (uint32_t& client : clients) aLink_Destroy(&client);
    if (server != nullptr) {
      EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    }
    aLink_Destroy(&device);
  }
  uint32_t client() {
    clients.push_back(sClient(port));
    EXPECT_NE(clients.back(), 0u);
    return clients.back();
  }

  TcpDevice tcp{kModule};
  uint32_t device = 0;
  aServer* server = nullptr;
  uint16_t port = 0;
  std::vector<uint32_t> clients;
};

TEST_F(SharedDevice, EachClientGetsOnlyItsOwnAnswersInOrder) {
  pid_t helper = sStartHelper(port);
  ASSERT_GT(helper, 0);
  uint32_t a = client(), b = client();
  std::string problemA, problemB;
  std::thread other([&] { problemB = sExchange(b, 0xB0, 25); });
  problemA = sExchange(a, 0xA0, 25);
  other.join();
  EXPECT_EQ(problemA, "");
  EXPECT_EQ(problemB, "");
  EXPECT_EQ(SelfExec::joinHelper(helper), 0) << "the client in the second process";
  EXPECT_EQ(sOnly(tcp.received(), 0x17).size(), 75u);
}

TEST_F(SharedDevice, ByteSequenceReachesTheDeviceWholeAndOnlyWhenComplete) {
  uint32_t a = client(), b = client();
  Bytes first = {kModule, 28, 3, 0xA0, 0x20}, second = first, last = {kModule, 6, 3, 0xA0, 0x20, 0x55, 0x66, 0x02};
  first.resize(29, 0x11);
  first.push_back(0x80);
  second.resize(29, 0x22);
  second.push_back(0x81);
  ASSERT_TRUE(sPut(a, first));
  ASSERT_TRUE(sPut(a, second));
  // Another client's request passes while the sequence is incomplete.
  ASSERT_TRUE(sPut(b, sRequest(0xB0, 1)));
  EXPECT_EQ(sAwait(b, 5000), sRequest(0xB0, 1));
  EXPECT_EQ(tcp.count(first) + tcp.count(second), 0u) << "part of the sequence went out early";
  std::thread other([&] {
    for (int k = 2; k < 12; k++) {
      sPut(b, sRequest(0xB0, static_cast<uint8_t>(k)));
      sAwait(b, 5000);
    }
  });
  ASSERT_TRUE(sPut(a, last));
  // The stand-in echoes every packet; none of those is a set reply. The reply
  // to the whole set follows them.
  ASSERT_TRUE(tcp.waitCount(last, 1));
  const Bytes reply = {kModule, 3, 3, 0xE0, 0x00};
  tcp.sendPacket(reply);
  other.join();
  EXPECT_EQ(sAwait(a, 5000), reply);
  EXPECT_TRUE(sAwait(a, 300).empty()) << "an echo taken for an answer";
  std::vector<Bytes> seen = tcp.received();
  auto at = std::find(seen.begin(), seen.end(), first);
  ASSERT_NE(at, seen.end());
  ASSERT_GE(std::distance(at, seen.end()), 3);
  EXPECT_EQ(*(at + 1), second);
  EXPECT_EQ(*(at + 2), last);
}

TEST_F(SharedDevice, RouteChangesFromClientsNeverReachTheDevice) {
  const Bytes routeOn = {0xAF, 1, 1}, routeOff = {0xAF, 1, 0};
  ASSERT_TRUE(tcp.waitCount(routeOn, 1));  // the server's own device link
  uint32_t a = client(), b = client();     // each client link starts with one
  ASSERT_TRUE(sPut(a, routeOff));
  ASSERT_TRUE(sPut(a, sRequest(0xA0, 1)));
  EXPECT_EQ(sAwait(a, 5000), sRequest(0xA0, 1));
  aLink_Destroy(&clients[0]);  // and ends with one
  ASSERT_TRUE(sPut(b, sRequest(0xB0, 1)));
  EXPECT_EQ(sAwait(b, 5000), sRequest(0xB0, 1));
  EXPECT_EQ(tcp.count(routeOn), 1u);
  EXPECT_EQ(tcp.count(routeOff), 0u);
}

Bytes sStreamSample(uint8_t k) {
  return {kModule, 15, 3, 0x05, 0x40, 2, 0, 0, 0, 0, 0, 0, 0, k, 0x12, k, 0};
}

std::vector<Bytes> sCollectStream(uint32_t link, size_t want, int seconds = 8) {
  std::vector<Bytes> got;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  // Beyond the wanted count, listen a while longer for duplicates.
  auto quietUntil = Clock::time_point::max();
  while (Clock::now() < std::min(end, quietUntil)) {
    Bytes p = sAwait(link, 100);
    if (p.size() > 4 && (p[4] & 0x40)) got.push_back(p);
    if (got.size() >= want && quietUntil == Clock::time_point::max())
      quietUntil = Clock::now() + std::chrono::milliseconds(1500);
  }
  return got;
}

TEST_F(SharedDevice, StreamBatchesReachEverySubscriberOnce) {
  uint32_t a = client(), b = client(), c = client();
  const Bytes enable = {kModule, 7, 93, 0x81, 0x20, kModule, 3, 0x05, 0};
  const Bytes enabled = {kModule, 3, 93, 0xC1, 0x00};
  tcp.silent.store(true);  // answers like a device, below
  size_t sent = 0;
  for (uint32_t link : {a, a, b}) {
    ASSERT_TRUE(sPut(link, enable));
    ASSERT_TRUE(tcp.waitCount(enable, ++sent));
    tcp.sendPacket(enabled);
    EXPECT_EQ(sAwait(link, 5000), enabled);
  }
  aServerLoad load{};
  ASSERT_EQ(aServer_GetLoad(server, &load), aErrNone);
  EXPECT_EQ(load.subscribers, 2u);
  std::vector<Bytes> samples;
  for (uint8_t k = 0; k < 9; k++) {
    samples.push_back(sStreamSample(k));
    tcp.sendPacket(samples.back());
    if (k % 3 == 2) tcp.heartbeat(0);  // sends the batch collected so far
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sCollectStream(a, samples.size()), samples);
  EXPECT_EQ(sCollectStream(b, samples.size()), samples);
  EXPECT_TRUE(sCollectStream(c, 1, 2).empty()) << "a client that did not subscribe";
}

TEST_F(SharedDevice, UnansweredRequestGetsNothingAndTakesNoOtherAnswer) {
  uint32_t a = client(), b = client();
  ASSERT_TRUE(sPut(a, sRequest(0xA0, 1, 8)));  // no device at module 8
  ASSERT_TRUE(tcp.waitCount(sRequest(0xA0, 1, 8), 1));
  ASSERT_TRUE(sPut(b, sRequest(0xB0, 1)));
  EXPECT_EQ(sAwait(b, 6000), sRequest(0xB0, 1));
  EXPECT_TRUE(sAwait(a, 3000).empty());
  ASSERT_TRUE(sPut(a, sRequest(0xA0, 2)));
  EXPECT_EQ(sAwait(a, 5000), sRequest(0xA0, 2));
  EXPECT_TRUE(sAwait(a, 300).empty());
}

TEST_F(SharedDevice, FlushForgetsPendingRequests) {
  uint32_t a = client();
  tcp.silent.store(true);
  // Without a flush, a late answer still reaches the client that asked...
  ASSERT_TRUE(sPut(a, sRequest(0xA0, 1)));
  ASSERT_TRUE(tcp.waitCount(sRequest(0xA0, 1), 1));
  tcp.sendPacket(sRequest(0xA0, 1));
  EXPECT_EQ(sAwait(a, 5000), sRequest(0xA0, 1));
  // ...after one, nobody is waiting for it any more.
  ASSERT_TRUE(sPut(a, sRequest(0xA0, 2)));
  ASSERT_TRUE(tcp.waitCount(sRequest(0xA0, 2), 1));
  EXPECT_EQ(aServer_FlushFIFO(server), aErrNone);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tcp.sendPacket(sRequest(0xA0, 2));
  EXPECT_TRUE(sAwait(a, 3000).empty());
  tcp.silent.store(false);
  ASSERT_TRUE(sPut(a, sRequest(0xA0, 3)));
  EXPECT_EQ(sAwait(a, 5000), sRequest(0xA0, 3));
}

// The UEI error reply that refuses a get or set request, with the reason.
Bytes sRefusal(const Bytes& request, aErr code) {
  const uint8_t operation = (request[3] & 0xC0) == 0x40 ? 0x00 : 0xC0;
  return {request[0], 4, request[2], static_cast<uint8_t>(operation | (request[3] & 0x3F)),
          static_cast<uint8_t>((request[4] & 0x1F) | 0x80), static_cast<uint8_t>(code)};
}

TEST_F(SharedDevice, RequestsBeyondTheCapAreRefusedAtOnceAndOtherClientsKeepTheirTurn) {
  uint32_t good = client();
  RawShareClient hostile(port);
  // Echo requests to a module nobody answers: each holds the device for its whole wait.
  const int kFlood = 100, kAccepted = 65;  // one in flight and 64 waiting
  for (int k = 0; k < kFlood; k++) ASSERT_TRUE(hostile.send({8, 3, 0x17, 0xEE, static_cast<uint8_t>(k)}));
  const Bytes get = {8, 3, 0x30, 0x41, 0x20};
  ASSERT_TRUE(hostile.send(get));
  int empty = 0;
  std::vector<Bytes> replies;
  for (Bytes message; hostile.receive(&message, 1000);) {
    if (message.empty()) empty++;
    else replies.push_back(message);
  }
  EXPECT_EQ(empty, kFlood - kAccepted) << "other packets are refused with an empty message";
  EXPECT_EQ(replies, std::vector<Bytes>{sRefusal(get, aErrBusy)}) << "a UEI get is told why";
  aServerLoad load{};
  ASSERT_EQ(aServer_GetLoad(server, &load), aErrNone);
  EXPECT_LE(load.queued, 64u);
  EXPECT_GE(load.refused, static_cast<uint64_t>(kFlood - kAccepted + 1));
  // The well-behaved client waits for at most one of the others' requests each time.
  for (uint8_t k = 0; k < 2; k++) {
    ASSERT_TRUE(sPut(good, sRequest(0xB0, k)));
    EXPECT_EQ(sAwait(good, 4500), sRequest(0xB0, k));
  }
}

TEST_F(SharedDevice, AnAnswerThatComesTooLateReachesNobody) {
  uint32_t a = client(), b = client();
  tcp.silent.store(true);
  ASSERT_TRUE(sPut(a, sRequest(0xA0, 1)));
  ASSERT_TRUE(sPut(b, sRequest(0xB0, 1)));
  // b's request reaches the device only once the server has given up on a's.
  ASSERT_TRUE(tcp.waitCount(sRequest(0xB0, 1), 1));
  tcp.sendPacket(sRequest(0xA0, 1));
  tcp.sendPacket(sRequest(0xB0, 1));
  EXPECT_EQ(sAwait(b, 5000), sRequest(0xB0, 1));
  EXPECT_TRUE(sAwait(b, 300).empty());
  EXPECT_TRUE(sAwait(a, 300).empty());
}

// Pieces of a byte sequence whose start the server does not hold (never sent,
// or its collection expired) never reach the device; the last one is refused.
TEST_F(SharedDevice, ByteSequencePiecesWithoutTheirStartAreNeverSent) {
  uint32_t good = client();
  RawShareClient raw(port), other(port);
  auto piece = [](uint8_t sequence, bool more) {
    Bytes p = {kModule, 28, 3, 0xA0, 0x20};
    p.resize(29, static_cast<uint8_t>(0x10 + sequence));
    p.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
    return p;
  };
  const Bytes last = {kModule, 6, 3, 0xA0, 0x20, 0x55, 0x66, 0x02};
  Bytes message;
  // No start at all.
  ASSERT_TRUE(raw.send(piece(1, true)));
  EXPECT_EQ(sExchange(good, 0xB0, 3), "");
  ASSERT_TRUE(raw.send(last));
  ASSERT_TRUE(raw.receive(&message, 3000));
  EXPECT_EQ(message, sRefusal(last, aErrPacket));
  // A start whose collection expires: 2000 further UEI packets of anybody.
  ASSERT_TRUE(raw.send(piece(0, true)));
  aServerLoad load{};
  for (int i = 0; i < 100 && load.pools == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(aServer_GetLoad(server, &load), aErrNone);
  }
  ASSERT_EQ(load.pools, 1u);
  // Most are refused; a client that sends faster than it reads may not hear
  // of every one, so they count as handled once nothing more comes.
  const Bytes value = {kModule, 3, 0x30, 0x01, 0x00};  // echoed at once, or refused
  for (int k = 0; k < 2001; k++) {
    ASSERT_TRUE(other.send(value));
    while (other.receive(&message, 0)) {
    }
  }
  while (other.receive(&message, 1000)) {
  }
  ASSERT_TRUE(raw.send(piece(1, true)));
  ASSERT_TRUE(raw.send(last));
  ASSERT_TRUE(raw.receive(&message, 3000));
  EXPECT_EQ(message, sRefusal(last, aErrTimeout));
  EXPECT_EQ(sExchange(good, 0xB1, 3), "");
  for (const Bytes& p : {piece(0, true), piece(1, true), last}) EXPECT_EQ(tcp.count(p), 0u);
  ASSERT_EQ(aServer_GetLoad(server, &load), aErrNone);
  EXPECT_EQ(load.pools, 0u);
}

TEST_F(SharedDevice, StreamSubscriberThatStopsReadingIsRemoved) {
  const Bytes enable = {kModule, 7, 93, 0x81, 0x20, kModule, 3, 0x05, 0};
  const Bytes enabled = {kModule, 3, 93, 0xC1, 0x00};
  tcp.silent.store(true);  // answers like a device, below
  RawShareClient stalled(port, true), reader(port);
  Bytes message;
  size_t sent = 0;
  for (RawShareClient* c : {&stalled, &reader}) {
    ASSERT_TRUE(c->send(enable));
    ASSERT_TRUE(tcp.waitCount(enable, ++sent));
    tcp.sendPacket(enabled);
    ASSERT_TRUE(c->receive(&message, 5000));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::thread reading([&] {
    Bytes batch;
    while (!stop.load())
      if (reader.receive(&batch, 100)) batches++;
  });
  // Small batches, one per heartbeat, far more than the stalled one can hold,
  // and on for a while after its queue is full.
  aServerLoad load{};
  for (const auto end = Clock::now() + std::chrono::seconds(12); load.subscribers != 1 && Clock::now() < end;) {
    for (uint8_t k = 0; k < 100; k++) {
      tcp.sendPacket(sStreamSample(k));
      tcp.heartbeat(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(aServer_GetLoad(server, &load), aErrNone);
  }
  EXPECT_EQ(load.subscribers, 1u) << "the subscriber that stopped reading is still sent batches";
  // The one that reads still gets them.
  const int before = batches.load();
  for (uint8_t k = 0; k < 5; k++) {
    tcp.sendPacket(sStreamSample(k));
    tcp.heartbeat(0);
  }
  for (int i = 0; i < 50 && batches.load() < before + 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.store(true);
  reading.join();
  EXPECT_GE(batches.load(), before + 5);
}

TEST(Server, RefusesWhatItCannotServe) {
  EXPECT_EQ(aServer_Create(999999, 0, true), nullptr);
  TcpDevice tcp;
  aStreamRef stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(TcpDevice::address(), tcp.port(), &stream), aErrNone);
  uint32_t plain = aLink_Create(stream);  // kind 0 cannot be shared
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(aServer_Create(plain, 0, true), nullptr);
  aLink_Destroy(&plain);
  aServer* none = nullptr;
  uint16_t port = 0;
  EXPECT_EQ(aServer_Destroy(&none), aErrParam);
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
  EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
  EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
}

// ---- discovery ------------------------------------------------------------

bool sCollectSpecs(const linkSpec* spec, bool* accepted, void* ref) {
  static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
  *accepted = true;
  return true;
}

std::vector<linkSpec> sDiscover(uint32_t networkInterface) {
  std::vector<linkSpec> found;
  aDiscovery_EnumerateModules(linkTypeANexo, sCollectSpecs, &found, networkInterface);
  return found;
}

// Holds a further local slot and answers its probe with fixed bytes.
class SlotEcho {
 public:
  SlotEcho(int slot, const linkSpec& spec) : m_spec(spec) {
    in_addr group{};
    inet_pton(AF_INET, "224.0.0.7", &group);
    m_receiver = aMulticast_Create(kLoopback, group.s_addr, static_cast<uint16_t>(9850 + slot), false);
    m_sender = aMulticast_Create(kLoopback, group.s_addr, static_cast<uint16_t>(9950 + slot), true);
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        uint8_t request[4];
        if (aMulticast_Receive(m_receiver, request, sizeof request) == 4) aMulticast_Send(m_sender, &m_spec, sizeof m_spec);
      }
    });
  }
  ~SlotEcho() {
    m_stop.store(true);
    m_thread.join();
    aMulticast_Destroy(&m_receiver);
    aMulticast_Destroy(&m_sender);
  }
  bool ready() const { return m_receiver != nullptr && m_sender != nullptr; }

 private:
  linkSpec m_spec;
  aMulticast* m_receiver = nullptr;
  aMulticast* m_sender = nullptr;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST_F(SharedDevice, LocalServerIsFoundByTheSlotProbeOnceItsModelIsSet) {
  REQUIRE_NAMESPACE();
  EXPECT_TRUE(sDiscover(kLoopback).empty()) << "answered without a model";
  ASSERT_EQ(aServer_SetModuleAddress(server, kModule), aErrNone);
  ASSERT_EQ(aServer_SetModel(server, 19), aErrNone);
  std::vector<linkSpec> found = sDiscover(kLoopback);
  ASSERT_EQ(found.size(), 1u);
  const linkSpec& spec = found[0];
  EXPECT_EQ(spec.type, linkTypeANexoTCPIP);
  EXPECT_EQ(spec.serialNumber, kSerial);
  EXPECT_EQ(spec.module, kModule);
  EXPECT_EQ(spec.model, 19u);
  EXPECT_EQ(spec.address, kLoopback);
  EXPECT_EQ(spec.t.port, port);
  EXPECT_EQ(spec.router, 0u);
  // The same server answering from a second slot is reported once.
  SlotEcho again(30, spec);
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(sDiscover(kLoopback).size(), 1u);
}

TEST(SharedBeacon, ServerOnAnInterfaceIsFoundByBeaconsAndServesThere) {
  REQUIRE_NAMESPACE();
  const uint32_t veth = inet_addr(NetNamespace::kAddress);
  TcpDevice tcp(kModule);
  uint32_t device = aLink_CreateTCPIP(kSerial, TcpDevice::address(), tcp.port());
  ASSERT_NE(device, 0u);
  aServer* server = aServer_Create(device, 0, false);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  uint32_t used = 0;
  uint16_t port = 0;
  aServer_GetInterface(server, &used);
  aServer_GetPort(server, &port);
  EXPECT_EQ(used, veth) << "the first interface of the host is taken for 0";
  EXPECT_TRUE(sDiscover(veth).empty()) << "answered without a model";
  aServer_SetModel(server, 19);
  std::vector<linkSpec> found = sDiscover(veth);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, veth);
  EXPECT_EQ(found[0].t.port, port);
  EXPECT_EQ(found[0].serialNumber, kSerial);
  uint32_t client = sClient(port, veth);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(sExchange(client, 0xA0, 3), "");
  aLink_Destroy(&client);
  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
  aLink_Destroy(&device);
}

// ---- device objects -------------------------------------------------------

TEST(SharedModule, DefaultConfigurationSharesTheDeviceWithAnotherProcess) {
  using Telmorix::Quorvelle::Module;
  using Telmorix::Quorvelle::aNexoConfig;
  VirtualDeviceRunner vdev;
  std::string why;
  ASSERT_TRUE(vdev.start(R"({"devices": [{"serial": "40F5849A", "model": 19, "module": 6, "build": 4321,
                                         "links": ["tcp"]}]})", &why)) << why;
  linkSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.type = linkTypeTCPIP;
  spec.serialNumber = kSerial;
  spec.address = kLoopback;
  spec.t.port = vdev.tcpPort("40F5849A");
  Module first(6, 19);
  ASSERT_EQ(first.connectFromSpec(spec), aErrNone);
  aNexoConfig config;
  ASSERT_EQ(first.getConfig(&config), aErrNone);
  EXPECT_NE(config.assignedPort, 0);
  EXPECT_EQ(config.networkInterface, kLoopback);
  uint32_t held = first.getLink()->getLinkID();
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, kLoopback, spec.t.port), 0u) << "a shared device is reached through its server";
  uint32_t build = 0;
  EXPECT_EQ(first.getBuild(&build), aErrNone);
  EXPECT_EQ(build, kBuild);

  pid_t helper = sStartHelper(config.assignedPort, kModuleHelperVariable);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(SelfExec::joinHelper(helper), 0) << "the module in the second process";

  // The server was given the device's identity for discovery.
  if (NetNamespace::inside()) {
    std::vector<linkSpec> found = sDiscover(kLoopback);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, linkTypeANexoTCPIP);
    EXPECT_EQ(found[0].model, 19u);
    EXPECT_EQ(found[0].module, 6u);
    EXPECT_EQ(found[0].t.port, config.assignedPort);
  }
  // A reset client link comes back with a fresh client stream.
  EXPECT_EQ(aLink_Reset(held), aErrNone);
  build = 0;
  EXPECT_EQ(first.getBuild(&build), aErrNone);
  EXPECT_EQ(build, kBuild);
}

// ---- stopping -------------------------------------------------------------

int sThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
  return -1;
}

int sDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) n++;
    closedir(dir);
  }
  return n;
}

// Waits until both counts are back at most to the given ones.
bool sSettlesTo(int threads, int descriptors) {
  for (int i = 0; i < 100; i++) {
    if (sThreads() <= threads && sDescriptors() <= descriptors) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ServerStop, StoppingWithClientsAttachedLeavesNothingBehind) {
  TcpDevice tcp(kModule);
  auto cycle = [&](bool check) {
    uint32_t device = aLink_CreateTCPIP(kSerial, TcpDevice::address(), tcp.port());
    ASSERT_NE(device, 0u);
    const int threads = sThreads(), descriptors = sDescriptors();
    aServer* server = aServer_Create(device, 0, true);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    uint32_t a = sClient(port), b = sClient(port);
    EXPECT_EQ(sExchange(a, 0xA0, 3), "");
    EXPECT_EQ(sExchange(b, 0xB0, 3), "");
    const int clientThreads = sThreads() - threads;
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_EQ(server, nullptr);
    if (check) {
      // Only the two client links' own threads remain: 2 link threads and a relay each.
      EXPECT_TRUE(sSettlesTo(threads + 6, descriptors + 1000));
      EXPECT_EQ(sThreads() - threads, clientThreads - 3) << "the server's three workers";
    }
    aLink_Destroy(&a);
    aLink_Destroy(&b);
    if (check) {
      EXPECT_TRUE(sSettlesTo(threads, descriptors)) << sThreads() << " threads, " << sDescriptors() << " descriptors";
    }
    aLink_Destroy(&device);
  };
  cycle(false);  // ZeroMQ's own context threads and descriptors come up once
  cycle(true);
}

// ---- client stream --------------------------------------------------------

class BareRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    router = zsock_new(ZMQ_ROUTER);
    ASSERT_NE(router, nullptr);
    int bound = zsock_bind(router, "tcp://127.0.0.1:*");
    ASSERT_GT(bound, 0);
    ASSERT_EQ(aStream_CreateClient(kLoopback, static_cast<uint16_t>(bound), &stream), aErrNone);
    zsock_set_rcvtimeo(router, 5000);
  }
  void TearDown() override {
    if (stream != nullptr) {
      EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    }
    zframe_destroy(&identity);
    zsock_destroy(&router);
  }
  // The next message the client sent: its content.
  Bytes receive() {
    zmsg_t* message = zmsg_recv(router);
    if (message == nullptr || zmsg_size(message) != 2) return {};
    zframe_destroy(&identity);
    identity = zmsg_pop(message);
    zframe_t* content = zmsg_pop(message);
    Bytes bytes(zframe_data(content), zframe_data(content) + zframe_size(content));
    zframe_destroy(&content);
    zmsg_destroy(&message);
    return bytes;
  }

  zsock_t* router = nullptr;
  zframe_t* identity = nullptr;
  aStreamRef stream = nullptr;
};

// The next result of a one-byte read that is not "nothing there yet" (5 s at most).
aErr sReadByte(aStreamRef stream, uint8_t* byte) {
  aErr err = aErrNotReady;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (err == aErrNotReady && Clock::now() < end) err = aStream_Read(stream, byte, 1);
  return err;
}

TEST_F(BareRouter, BlockIsOneMessageAndMessagesAreReadByteByByte) {
  const Bytes packet = {4, 3, 0x30, 1, 2};
  ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
  ASSERT_EQ(receive(), packet);
  Bytes big = {4, 28};
  for (uint8_t i = 1; i <= 28; i++) big.push_back(i);
  zsock_send(router, "fb", identity, big.data(), big.size());
  Bytes read(30);
  for (uint8_t& byte : read) ASSERT_EQ(sReadByte(stream, &byte), aErrNone);
  EXPECT_EQ(read, big);
  // Nothing there: the reader is told so soon, so that a stopping link is not held.
  const auto start = Clock::now();
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

// Whatever a server sends that is not whole packets is an error for the
// reader, and none of its bytes joins the next message's.
TEST_F(BareRouter, MessagesThatAreNotWholePacketsAreRefusedWhole) {
  const Bytes hello = {4, 0};
  ASSERT_EQ(aStream_Write(stream, hello.data(), hello.size()), aErrNone);
  ASSERT_EQ(receive(), hello);  // the router learns the client's identity
  const Bytes good = {6, 2, 0xAA, 0xBB};
  Bytes tooLong = {4, 29};
  tooLong.resize(31, 7);
  struct Case {
    const char* what;
    std::vector<Bytes> parts;
    aErr error;
  } cases[] = {
      {"cut packet", {{4, 5, 1}}, aErrPacket},
      {"trailing byte", {{4, 1, 9, 4}}, aErrPacket},
      {"odd address", {{5, 1, 9}}, aErrPacket},
      {"address 0", {{0, 1, 9}}, aErrPacket},
      {"length above 28", {tooLong}, aErrPacket},
      {"two parts", {good, good}, aErrPacket},
      {"empty: a refused request", {{}}, aErrIndexRange},
  };
  for (const Case& c : cases) {
    zmsg_t* message = zmsg_new();
    zframe_t* to = zframe_dup(identity);
    zmsg_append(message, &to);
    for (const Bytes& part : c.parts) zmsg_addmem(message, part.data(), part.size());
    ASSERT_EQ(zmsg_send(&message, router), 0) << c.what;
    zsock_send(router, "fb", identity, good.data(), good.size());
    uint8_t byte = 0;
    EXPECT_EQ(sReadByte(stream, &byte), c.error) << c.what;
    Bytes read(good.size());
    for (uint8_t& b : read) EXPECT_EQ(sReadByte(stream, &b), aErrNone) << c.what;
    EXPECT_EQ(read, good) << c.what;
  }
  // A message above the client's limit ends the connection before it is
  // read, and the reader is told.
  Bytes huge;
  while (huge.size() < 9000) huge.insert(huge.end(), good.begin(), good.end());
  zsock_send(router, "fb", identity, huge.data(), huge.size());
  uint8_t byte = 0;
  EXPECT_EQ(sReadByte(stream, &byte), aErrConnection);
  aErr later = aErrNotReady;
  for (const auto until = Clock::now() + std::chrono::milliseconds(300); later == aErrNotReady && Clock::now() < until;)
    later = aStream_Read(stream, &byte, 1);
  EXPECT_EQ(later, aErrNotReady) << "a byte of the oversized message was read";
}

TEST_F(BareRouter, SingleBytesCannotBeSent) {
  const uint8_t byte = 4;
  EXPECT_EQ(aStream_Write(stream, &byte, 1), aErrUnimplemented);
}

TEST(ClientStream, CreationErrors) {
  EXPECT_EQ(aStream_CreateClient(kLoopback, 5555, nullptr), aErrParam);
}

}  // namespace
