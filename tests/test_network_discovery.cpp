// Network discovery: TCP/IP devices answering the multicast request, devices
// of sharing servers found in the local slots and through beacons, multicast
// sockets, IPv4 interface helpers and the beacon interface guard.
//
// Everything that opens a multicast socket, sends a beacon or uses 10.231.0.1
// runs inside a private network namespace that this process enters at start
// (see support/NetNamespace.h); without root those tests are skipped.
// labels: threads
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "aDiscovery.h"
#include "aDiscovery_Network.h"
#include "aMulticast.h"
#include "zBeaconInterface.h"

extern char** environ;

// CZMQ and libzmq are not built with ThreadSanitizer, so their hand-over of
// messages between an actor and its caller is invisible to it; without this
// every beacon actor shows up as a data race inside those libraries.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\ncalled_from_lib:libczmq.so.4\n";
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { NetNamespace::enter(nullptr); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

#define REQUIRE_PRIVATE_NETWORK()                                            \
  do {                                                                       \
    std::string why;                                                         \
    if (!NetNamespace::enter(&why)) GTEST_SKIP() << "no private network: " << why; \
  } while (0)

uint32_t sAddress(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

const uint32_t kVeth = sAddress("10.231.0.1");
const uint32_t kLoopback = sAddress("127.0.0.1");

// Records what an enumeration hands to its callback.
struct Seen {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;  // 0: never stop
};

bool sCollect(const linkSpec* spec, bool* accepted, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  seen->specs.push_back(*spec);
  *accepted = true;
  return seen->stopAfter == 0 || seen->specs.size() < seen->stopAfter;
}

int sUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_GE(fd, 0);
  return fd;
}

bool sBind(int fd, uint32_t address, uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

void sJoin(int fd, const char* group, uint32_t interface) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = sAddress(group);
  request.imr_interface.s_addr = interface;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0) << strerror(errno);
}

// Waits up to ms for a datagram; its size, or -1.
ssize_t sReceive(int fd, void* buffer, size_t size, int ms, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  socklen_t length = sizeof(sockaddr_in);
  return recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(from), from ? &length : nullptr);
}

// A device answering the TCP/IP discovery request on 10.231.0.1. For every
// request it sends the answers to port 9889 of the sender, then repeats them
// every repeatMS until stopped (0: once).
class Answerer {
 public:
  explicit Answerer(std::vector<std::vector<uint8_t>> answers, int repeatMS = 0)
      : m_answers(std::move(answers)), m_repeatMS(repeatMS) {
    m_fd = sUdpSocket();
    int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_TRUE(sBind(m_fd, htonl(INADDR_ANY), 9888)) << strerror(errno);
    sJoin(m_fd, "232.2.2.2", kVeth);
    m_thread = std::thread([this] { run(); });
  }
  ~Answerer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  std::vector<std::vector<uint8_t>> requests() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }

 private:
  void run() {
    while (!m_stop) {
      uint8_t request[64];
      sockaddr_in from{};
      ssize_t got = sReceive(m_fd, request, sizeof request, 50, &from);
      if (got < 0) continue;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.emplace_back(request, request + got);
      }
      from.sin_port = htons(9889);
      do {
        for (const auto& answer : m_answers)
          sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        if (m_repeatMS > 0) std::this_thread::sleep_for(milliseconds(m_repeatMS));
      } while (m_repeatMS > 0 && !m_stop);
    }
  }

  std::vector<std::vector<uint8_t>> m_answers;
  int m_repeatMS;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::vector<uint8_t>> m_requests;
  std::thread m_thread;
};

// The answer example: module 6, port 0x0201, serial 0x40F5849A, model 0x13.
std::vector<uint8_t> sExampleAnswer() {
  return {0x02, 0x06, 0x01, 0x02, 0x9A, 0x84, 0xF5, 0x40, 0x11, 0x22, 0x33, 0x44, 0x13, 0xAA, 0xBB, 0xCC};
}

TEST(TCPIPDiscovery, AnswerBecomesSpecifierOnEveryWayOfNamingTheInterface) {
  REQUIRE_PRIVATE_NETWORK();
  // 127.0.0.1 and 0 send through every interface of the host; 10.231.0.1 through that one.
  for (uint32_t interface : {aDISCOVERY_ANY_INTERFACE, kVeth, 0u}) {
    SCOPED_TRACE(interface);
    Answerer device({sExampleAnswer()});
    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &seen, interface), 1);
    ASSERT_EQ(seen.specs.size(), 1u);
    const linkSpec& spec = seen.specs[0];
    EXPECT_EQ(spec.type, linkTypeTCPIP);
    EXPECT_EQ(spec.t.port, 0x0201u);
    EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
    EXPECT_EQ(spec.model, 0x13u);
    EXPECT_EQ(spec.module, 6u);
    EXPECT_EQ(spec.router, 6u);
    EXPECT_EQ(spec.routerSerialNumber, 0x40F5849Au);
    EXPECT_EQ(spec.address, kVeth);  // the answer's source
    const auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
    EXPECT_EQ(std::vector<uint8_t>(bytes + 32, bytes + 128), std::vector<uint8_t>(96, 0));
    std::vector<uint8_t> request(16, 0);
    request[0] = 0x01;
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0], request);
  }
}

TEST(TCPIPDiscovery, EveryWholeAnswerIsReportedAlsoTwiceAndShortOnesAreNot) {
  REQUIRE_PRIVATE_NETWORK();
  std::vector<uint8_t> other = sExampleAnswer();
  other[4] = 0x01;  // serial 0x40F58401
  std::vector<uint8_t> shortAnswer = sExampleAnswer();
  shortAnswer.resize(8);
  Answerer device({sExampleAnswer(), shortAnswer, other, sExampleAnswer()});
  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &seen, aDISCOVERY_ANY_INTERFACE), 3);
  ASSERT_EQ(seen.specs.size(), 3u);
  EXPECT_EQ(seen.specs[0].serialNumber, 0x40F5849Au);
  EXPECT_EQ(seen.specs[1].serialNumber, 0x40F58401u);
  EXPECT_EQ(seen.specs[2].serialNumber, 0x40F5849Au);
}

bool sCountOnly(const linkSpec*, bool*, void* ref) {
  ++*static_cast<int*>(ref);
  return true;  // never accepts
}

TEST(TCPIPDiscovery, CountsOnlyAcceptedDevices) {
  REQUIRE_PRIVATE_NETWORK();
  Answerer device({sExampleAnswer(), sExampleAnswer()});
  int calls = 0;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCountOnly, &calls, kVeth), 0);
  EXPECT_EQ(calls, 2);
}

TEST(TCPIPDiscovery, CallbackThatStopsEndsTheCollection) {
  REQUIRE_PRIVATE_NETWORK();
  // The device keeps answering for as long as it runs; reading on after the
  // stop would keep the enumeration going (and calling) for seconds more.
  Answerer device({sExampleAnswer()}, 100);
  Seen seen;
  seen.stopAfter = 1;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &seen, kVeth), 1);
  EXPECT_EQ(seen.specs.size(), 1u);
  EXPECT_LT(Clock::now() - start, milliseconds(6000));
}

TEST(TCPIPDiscovery, NothingFoundWithoutAnswerOrListener) {
  REQUIRE_PRIVATE_NETWORK();
  Seen seen;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &seen, aDISCOVERY_ANY_INTERFACE), 0);
  EXPECT_GE(Clock::now() - start, milliseconds(1900));  // the quiet time after the request
  // An address the host does not have: the listener cannot be bound.
  Answerer device({sExampleAnswer()});
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &seen, sAddress("10.231.0.99")), 0);
  EXPECT_TRUE(seen.specs.empty());
  EXPECT_TRUE(device.requests().empty());
}

// Answers come to one fixed port, where only one of several listeners gets
// each: lookups from several threads at once (an update of many devices)
// must still each find their device.
TEST(TCPIPDiscovery, LookupsFromSeveralThreadsAtOnceEachFindTheirDevice) {
  REQUIRE_PRIVATE_NETWORK();
  std::vector<std::vector<uint8_t>> answers;
  for (uint8_t i = 0; i < 4; i++) {
    std::vector<uint8_t> answer = sExampleAnswer();
    answer[4] = i;  // serial 0x40F584i
    answers.push_back(answer);
  }
  Answerer device(answers);
  std::vector<uint32_t> found(answers.size(), 0);
  std::vector<std::thread> lookups;
  for (size_t i = 0; i < answers.size(); i++)
    lookups.emplace_back([&found, i] {
      linkSpec* spec = aDiscovery_FindModule(linkTypeTCPIP, 0x40F58400u + static_cast<uint32_t>(i), kVeth);
      if (spec != nullptr) found[i] = spec->serialNumber;
      aLinkSpec_Destroy(&spec);
    });
  for (std::thread& lookup : lookups) lookup.join();
  EXPECT_EQ(found, (std::vector<uint32_t>{0x40F58400u, 0x40F58401u, 0x40F58402u, 0x40F58403u}));
}

// The project's virtual device as the answering peer.
TEST(TCPIPDiscovery, FindsTheVirtualDevice) {
  REQUIRE_PRIVATE_NETWORK();
  std::string script = std::string(SOURCE_DIR) + "/tools/virtual-device/vdev.py";
  if (access(script.c_str(), R_OK) != 0) GTEST_SKIP() << "no virtual device at " << script;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words = {"python3", script, "--no-control-tcp", "--discovery-interface", "10.231.0.1",
                                    "--device", "serial=1A2B3C4D,model=21,module=8,heartbeat_ms=0"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(rc, 0) << strerror(rc);
  std::unique_ptr<pid_t, void (*)(pid_t*)> stopper(&pid, [](pid_t* p) {
    kill(*p, SIGTERM);
    waitpid(*p, nullptr, 0);
  });

  // Its events, one JSON line each, up to "ready"; the TCP link's port.
  std::string text;
  unsigned port = 0;
  Clock::time_point deadline = Clock::now() + milliseconds(30000);
  while (text.find("\"ready\"") == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    char chunk[512];
    if (poll(&p, 1, 500) != 1) continue;
    ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  std::smatch m;
  std::regex tcpLink("\"kind\": \"tcp\".*\"port\": ([0-9]+)");
  ASSERT_TRUE(std::regex_search(text, m, tcpLink)) << text;
  port = static_cast<unsigned>(std::stoul(m[1]));

  linkSpec* found = aDiscovery_FindModule(linkTypeTCPIP, 0x1A2B3C4D, aDISCOVERY_ANY_INTERFACE);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, linkTypeTCPIP);
  EXPECT_EQ(found->model, 21u);
  EXPECT_EQ(found->module, 8u);
  EXPECT_EQ(found->address, kVeth);
  EXPECT_EQ(found->t.port, port);
  aLinkSpec_Destroy(&found);
  close(out[0]);
}

// A sharing server holding one local slot: it owns the slot's request port
// and answers the probe with its reply on the slot's reply port.
class SlotAnnouncer {
 public:
  SlotAnnouncer(int slot, std::vector<uint8_t> reply) : m_slot(slot), m_reply(std::move(reply)) {
    m_fd = sUdpSocket();
    EXPECT_TRUE(sBind(m_fd, htonl(INADDR_ANY), static_cast<uint16_t>(9850 + slot))) << strerror(errno);
    sJoin(m_fd, "224.0.0.7", kLoopback);
    in_addr lo{kLoopback};
    setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    m_thread = std::thread([this] { run(); });
  }
  ~SlotAnnouncer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  int requests() const { return m_requests; }

 private:
  void run() {
    const uint8_t magic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    while (!m_stop) {
      uint8_t request[16];
      ssize_t got = sReceive(m_fd, request, sizeof request, 50);
      if (got != 4 || memcmp(request, magic, 4) != 0) continue;
      m_requests++;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = sAddress("224.0.0.7");
      to.sin_port = htons(static_cast<uint16_t>(9950 + m_slot));
      sendto(m_fd, m_reply.data(), m_reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  int m_slot;
  std::vector<uint8_t> m_reply;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

linkSpec sServerSpec(uint32_t serial, uint32_t address, uint16_t port, linkType type = linkTypeANexoUSB) {
  linkSpec spec{};
  spec.type = type;
  spec.serialNumber = serial;
  spec.module = 6;
  spec.model = 0x13;
  spec.address = address;
  spec.t.port = port;
  return spec;
}

std::vector<uint8_t> sBytes(const linkSpec& spec) {
  const auto* p = reinterpret_cast<const uint8_t*>(&spec);
  return std::vector<uint8_t>(p, p + sizeof spec);
}

TEST(SharedDiscovery, LocalSlotsReportEachLocalServerOnce) {
  REQUIRE_PRIVATE_NETWORK();
  linkSpec a = sServerSpec(0x40F5849A, kLoopback, 41000);
  linkSpec c = sServerSpec(0x12345678, kLoopback, 41002, linkTypeANexoSerial);
  SlotAnnouncer slot2(2, sBytes(a));
  SlotAnnouncer slot5(5, sBytes(a));                                                // the same server again
  SlotAnnouncer slot7(7, sBytes(sServerSpec(0x55555555, kVeth, 41001)));             // not on this host
  SlotAnnouncer slot9(9, std::vector<uint8_t>(64, 0x11));                            // not a specifier
  SlotAnnouncer slot11(11, sBytes(c));
  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeANexo, sCollect, &seen, aDISCOVERY_ANY_INTERFACE), 2);
  ASSERT_EQ(seen.specs.size(), 2u);
  EXPECT_EQ(sBytes(seen.specs[0]), sBytes(a));
  EXPECT_EQ(sBytes(seen.specs[1]), sBytes(c));
  for (const SlotAnnouncer* slot : {&slot2, &slot5, &slot7, &slot9, &slot11}) EXPECT_EQ(slot->requests(), 1);

  // A callback that stops at the first server: later slots are not asked.
  Seen first;
  first.stopAfter = 1;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeANexoUSB, sCollect, &first, 0), 1);
  EXPECT_EQ(first.specs.size(), 1u);
  EXPECT_EQ(slot2.requests(), 2);
  EXPECT_EQ(slot11.requests(), 1);
}

TEST(SharedDiscovery, NoLocalServerNoDevice) {
  REQUIRE_PRIVATE_NETWORK();
  Seen seen;
  EXPECT_EQ(aDiscovery_Enumerate_aNexoModules(sCollect, &seen, kLoopback), 0);
  EXPECT_TRUE(seen.specs.empty());
  EXPECT_EQ(aDiscovery_Enumerate_aNexoModules(nullptr, &seen, kLoopback), 0);
}

// A beacon publisher on 10.231.0.1, as a sharing server announces itself.
zactor_t* sPublish(const std::vector<uint8_t>& payload) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  EXPECT_NE(beacon, nullptr);
  zsock_send(beacon, "si", "CONFIGURE", 8585);
  char* host = zstr_recv(beacon);
  EXPECT_STREQ(host, "10.231.0.1");
  zstr_free(&host);
  zsock_send(beacon, "sbi", "PUBLISH", payload.data(), payload.size(), 50);
  return beacon;
}

TEST(SharedDiscovery, BeaconsReportEachServerOnce) {
  REQUIRE_PRIVATE_NETWORK();
  linkSpec d = sServerSpec(0x0D0D0D0D, kVeth, 42000);
  linkSpec e = sServerSpec(0x0E0E0E0E, kVeth, 42001, linkTypeANexoTCPIP);
  const char* otherHost = "Quorvelle2-Elsewhere";  // 20 bytes, not a specifier
  ASSERT_EQ(zBeaconInterface_setAndLock("10.231.0.1"), 1);
  std::vector<zactor_t*> publishers = {sPublish(sBytes(d)), sPublish(sBytes(d)), sPublish(sBytes(e)),
                                       sPublish(std::vector<uint8_t>(otherHost, otherHost + 20))};
  zBeaconInterface_unlock();
  ASSERT_EQ(zBeaconInterface_setAndLock(""), 1);
  zBeaconInterface_unlock();

  Seen seen;
  EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeANexo, sCollect, &seen, kVeth), 2);
  ASSERT_EQ(seen.specs.size(), 2u);
  std::vector<std::vector<uint8_t>> got = {sBytes(seen.specs[0]), sBytes(seen.specs[1])};
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x[4] < y[4]; });
  EXPECT_EQ(got[0], sBytes(d));
  EXPECT_EQ(got[1], sBytes(e));
  // The search put the beacon interface back and let go of the guard.
  EXPECT_STREQ(zBeaconInterface_get(), "");
  ASSERT_EQ(zBeaconInterface_setAndLock("*"), 1);
  zBeaconInterface_unlock();

  Seen first;
  first.stopAfter = 1;
  EXPECT_EQ(aDiscovery_Enumerate_aNexoModules(sCollect, &first, kVeth), 1);
  EXPECT_EQ(first.specs.size(), 1u);
  for (zactor_t* p : publishers) zactor_destroy(&p);
}

TEST(Multicast, ReceiverOwnsItsPortAndGetsWhatTheSenderSends) {
  REQUIRE_PRIVATE_NETWORK();
  const uint32_t group = sAddress("239.1.2.3");
  aMulticast* receiver = aMulticast_Create(kVeth, group, 9700, false);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(aMulticast_Create(kVeth, group, 9700, false), nullptr);  // port in use
  aMulticast* sender = aMulticast_Create(kVeth, group, 9700, true);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(aMulticast_Send(sender, "hello", 5), 5);
  char buffer[16] = {0};
  EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), -1);  // 1 s time-out
  EXPECT_EQ(aMulticast_Send(receiver, "x", 1), -3);
  EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
  EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
  EXPECT_EQ(receiver, nullptr);
  EXPECT_EQ(aMulticast_Destroy(&receiver), -2);
  EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), -2);
  EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
  // Interface 0 is the loopback interface: a sender there reaches a loopback receiver.
  aMulticast* local = aMulticast_Create(0, group, 9701, false);
  aMulticast* localSender = aMulticast_Create(kLoopback, group, 9701, true);
  ASSERT_NE(local, nullptr);
  ASSERT_NE(localSender, nullptr);
  EXPECT_EQ(aMulticast_Send(localSender, "lo", 2), 2);
  EXPECT_EQ(aMulticast_Receive(local, buffer, sizeof buffer), 2);
  EXPECT_EQ(aMulticast_Destroy(&local), 0);
  EXPECT_EQ(aMulticast_Destroy(&localSender), 0);
  EXPECT_EQ(aMulticast_Destroy(&sender), 0);
}

TEST(NetworkInterfaces, ListsTheHostInterfaces) {
  REQUIRE_PRIVATE_NETWORK();
  uint32_t found[4] = {0};
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(found, 4), 1);  // v0; lo is not listed, v1 has no address
  EXPECT_EQ(found[0], kVeth);
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(found, 0), 0);
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
}

TEST(NetworkInterfaces, ConvertsToDottedText) {
  struct Case {
    uint32_t address;
    size_t size;
    int length;
    const char* text;
  } cases[] = {
      {sAddress("10.231.0.1"), 16, 10, "10.231.0.1"},
      {sAddress("255.255.255.255"), 16, 15, "255.255.255.255"},
      {sAddress("255.255.255.255"), 15, 0, ""},
      {sAddress("1.2.3.4"), 15, 0, ""},
  };
  for (const Case& c : cases) {
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(c.address, buffer, c.size), c.length);
    EXPECT_STREQ(buffer, c.text);
  }
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kVeth, nullptr, 16), 0);
}

TEST(BeaconInterface, AcceptsOnlyAddressesEmptyOrAll) {
  ASSERT_EQ(zBeaconInterface_setAndLock("10.1.2.3"), 1);
  zBeaconInterface_unlock();
  for (const char* bad : {"eth0", "10.1.2", "10.1.2.3.4", "256.1.1.1", " 10.1.2.3"}) {
    EXPECT_EQ(zBeaconInterface_setAndLock(bad), 0) << bad;
    EXPECT_EQ(zBeaconInterface_backupSetAndLock(bad), 0) << bad;
    EXPECT_STREQ(zBeaconInterface_get(), "10.1.2.3") << bad;
  }
  EXPECT_EQ(zBeaconInterface_setAndLock(nullptr), 0);
  for (const char* good : {"*", "", "127.0.0.1"}) {
    ASSERT_EQ(zBeaconInterface_setAndLock(good), 1) << good;
    EXPECT_STREQ(zBeaconInterface_get(), good);
    zBeaconInterface_unlock();
  }
}

TEST(BeaconInterface, BackupIsRestoredOnUnlock) {
  ASSERT_EQ(zBeaconInterface_setAndLock("*"), 1);
  zBeaconInterface_unlock();
  ASSERT_EQ(zBeaconInterface_backupSetAndLock("10.231.0.1"), 1);
  EXPECT_STREQ(zBeaconInterface_get(), "10.231.0.1");
  EXPECT_STREQ(zBeaconInterface_getBackup(), "*");
  // Taking the guard again on the same thread is refused, not a dead-lock.
  EXPECT_EQ(zBeaconInterface_setAndLock(""), 0);
  EXPECT_EQ(zBeaconInterface_getAndLock(), nullptr);
  zBeaconInterface_restoreAndUnlock();
  EXPECT_STREQ(zBeaconInterface_get(), "*");
  EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "*");
  zBeaconInterface_unlock();
}

TEST(BeaconInterface, GuardHoldsOffOtherThreads) {
  ASSERT_STRNE(zBeaconInterface_getAndLock(), nullptr);
  std::atomic<bool> changed{false};
  std::thread other([&] {
    if (zBeaconInterface_setAndLock("10.9.9.9") == 1) {
      changed = true;
      zBeaconInterface_unlock();
    }
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(changed.load());
  std::thread([] { zBeaconInterface_unlock(); }).join();  // not the holder: no effect
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(changed.load());
  zBeaconInterface_unlock();
  other.join();
  EXPECT_TRUE(changed.load());
  EXPECT_STREQ(zBeaconInterface_get(), "10.9.9.9");
}

}  // namespace
