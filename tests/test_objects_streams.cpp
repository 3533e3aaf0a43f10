// Device streams of the Link object: keys and packet classification, the
// callback ring, samples from the virtual device, wildcard registrations and
// callbacks on the stream worker.
// labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Entity.h"
#include "Link.h"
#include "LinkStreams.h"
#include "Module.h"
#include "VirtualDeviceRunner.h"
#include "aTime.h"

using namespace Telmorix::Quorvelle;

namespace {

typedef std::vector<uint8_t> Bytes;

aPacket* packetOf(const Bytes& wire) {
  return aPacket_CreateWithData(wire[0], (uint8_t)(wire.size() - 2), wire.data() + 2);
}

// A stream sample from module 2 of system option `option`, index `index`.
Bytes sample(uint8_t option, uint8_t index, uint8_t type, uint32_t value, uint8_t subindex = 0) {
  Bytes data = {3, option, (uint8_t)(0x40 | index), type};
  if (Link::isSubindexType(type)) data.push_back(subindex);
  for (uint8_t b : {0, 0, 0, 1, 0, 0, 0, 2}) data.push_back(b);  // timestamp 0x1_00000002
  int width = type % 4 == 1 ? 1 : type % 4 == 2 ? 2 : 4;
  for (int i = width - 1; i >= 0; i--) data.push_back((uint8_t)(value >> (8 * i)));
  data.push_back(0);
  Bytes wire = {2, (uint8_t)data.size()};
  wire.insert(wire.end(), data.begin(), data.end());
  return wire;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (done()) return true;
    aTime_MSSleep(10);
  }
  return done();
}

aNexoConfig noSharing() {
  aNexoConfig config;
  config.enabled = false;
  config.fallback = false;
  return config;
}

linkSpec tcpSpec(uint32_t serial, uint16_t port) {
  linkSpec spec{};
  spec.type = linkTypeTCPIP;
  spec.serialNumber = serial;
  spec.address = htonl(INADDR_LOOPBACK);
  spec.t.port = port;
  return spec;
}

// ---------------------------------------------------------------- keys and packets

TEST(StreamKeys, ComposeAndTakeApart) {
  uint64_t key = Link::createStreamKey(2, 3, 8, 0, 0);
  EXPECT_EQ(key, 0x02030800u);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 2);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 3);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 8);
  key = Link::createStreamKey(0xFE, 0x5D, 0x3F, 0x1F, 0xA5);
  EXPECT_EQ(key, 0xA5FE5D3F1Full);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 0xA5);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 0x1F);
}

TEST(StreamPackets, Classification) {
  struct Case {
    Bytes wire;
    aErr typeResult;
    uint8_t type;
    bool isSample;
  } cases[] = {
      // specifier 0x45, type 2, length 15: a 16-bit sample of index 5
      {{2, 15, 3, 8, 0x45, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0}, aErrNone, 2, true},
      // the same at length 14 is a stream packet but no sample
      {{2, 14, 3, 8, 0x45, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0}, aErrNone, 2, false},
      // a nonzero sequence byte makes it a bytes packet whatever byte 3 says
      {{2, 6, 3, 8, 0x45, 2, 9, 0x81}, aErrNone, 4, false},
      {{2, 6, 3, 8, 0x45, 9, 9, 0}, aErrPacket, 0, false},       // unknown type
      {{2, 6, 3, 8, 0x05, 2, 9, 0}, aErrPacket, 0, false},       // no stream bit
      {{2, 6, 3, 0x48, 0x45, 2, 9, 0}, aErrPacket, 0, false},    // a get request
      {{2, 6, 0x49, 8, 0x45, 2, 9, 0}, aErrPacket, 0, false},    // not a UEI command
      {{2, 4, 3, 8, 0x45, 2}, aErrPacket, 0, false},             // too short
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    aPacket* packet = packetOf(cases[i].wire);
    uint8_t type = 0;
    EXPECT_EQ(Link::getStreamPacketType(packet, &type), cases[i].typeResult) << i;
    if (cases[i].typeResult == aErrNone) {
      EXPECT_EQ(type, cases[i].type) << i;
    }
    EXPECT_EQ(Link::isStreamSample(packet), cases[i].isSample) << i;
    aPacket_Destroy(&packet);
  }
}

TEST(StreamPackets, SampleContents) {
  aPacket* packet = packetOf(sample(27, 0, Link::STREAM_PACKET_SUBINDEX_U32, 0xFFFFEC78, 7));
  uint64_t stamp = 0;
  uint32_t value = 0, high = 0, low = 0;
  uint8_t subindex = 0;
  ASSERT_EQ(Link::getStreamSample(packet, &stamp, &value, &subindex), aErrNone);
  EXPECT_EQ(stamp, 0x100000002ull);
  EXPECT_EQ(value, 0xFFFFEC78u);
  EXPECT_EQ(subindex, 7);
  Link::getTimestampParts(stamp, &high, &low);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(low, 2u);
  EXPECT_EQ(Link::getStreamSample(packet, nullptr, nullptr, nullptr), aErrNone);
  aPacket_Destroy(&packet);

  packet = packetOf({2, 6, 3, 8, 0x45, 2, 9, 0x81});
  EXPECT_EQ(Link::getStreamSample(packet, &stamp, &value, &subindex), aErrSize);
  aPacket_Destroy(&packet);
  packet = packetOf({2, 4, 3, 8, 0x20, 1});
  EXPECT_EQ(Link::getStreamSample(packet, &stamp, &value, &subindex), aErrPacket);
  aPacket_Destroy(&packet);
}

// ---------------------------------------------------------------- the ring

TEST(CallbackRing, HoldsOneLessThanItsSlots) {
  LocklessQueue_SPSC<int> ring(500);
  for (int i = 0; i < 499; i++) {
    int item = i;
    ASSERT_TRUE(ring.push(item)) << i;
  }
  int extra = 499;
  EXPECT_FALSE(ring.push(extra));
  int out = -1;
  ASSERT_TRUE(ring.pop(out));
  EXPECT_EQ(out, 0);
  EXPECT_TRUE(ring.push(extra));  // one slot free again
  for (int i = 1; i <= 499; i++) {
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out, i);
  }
  EXPECT_FALSE(ring.pop(out));
}

TEST(CallbackRing, KeepsOrderBetweenTwoThreads) {
  LocklessQueue_SPSC<int> ring(16);
  const int count = 100000;
  std::thread producer([&] {
    for (int i = 0; i < count;) {
      int item = i;
      if (ring.push(item)) i++;
      else std::this_thread::yield();
    }
  });
  int expected = 0;
  bool ordered = true;
  while (expected < count) {
    int item = -1;
    if (!ring.pop(item)) {
      std::this_thread::yield();
      continue;
    }
    ordered = ordered && item == expected;
    expected++;
  }
  producer.join();
  EXPECT_TRUE(ordered);
}

// ---------------------------------------------------------------- with the virtual device

const uint32_t kDevice = 0x40F5849A;

class StreamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vdev = new VirtualDeviceRunner;
    std::string error;
    if (!vdev->start(R"({"devices": [{"serial": "40F5849A", "module": 2, "links": ["tcp"],)"
                     R"( "stream_period_ms": 50, "values": {"temperature": -5000}}]})",
                     &error))
      startError = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete vdev;
    vdev = nullptr;
    delete startError;
    startError = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(startError, nullptr) << *startError;
    module.reset(new Module(2, 0));
    ASSERT_EQ(module->setConfig(noSharing()), aErrNone);
    ASSERT_EQ(module->connectFromSpec(tcpSpec(kDevice, vdev->tcpPort("40F5849A"))), aErrNone);
    link = module->getLink();
    system.init(module.get(), 0);
  }

  // Requests with command 3 that the device has received so far.
  static int systemRequests() {
    std::string state = vdev->control(R"({"cmd": "state", "serial": "40F5849A"})");
    std::string count = VirtualDeviceRunner::field(state, "cmd_03");
    return count.empty() ? 0 : std::stoi(count);
  }

  static VirtualDeviceRunner* vdev;
  static std::string* startError;
  std::unique_ptr<Module> module;
  Link* link = nullptr;
  SystemClass system;
};

VirtualDeviceRunner* StreamsTest::vdev = nullptr;
std::string* StreamsTest::startError = nullptr;

TEST_F(StreamsTest, SamplesUpdateTheStreamValue) {
  const uint32_t temperature = (uint32_t)-5000;
  uint32_t value = 0;
  EXPECT_EQ(link->getStreamValue(2, 3, 27, 0, 0, &value), aErrNotFound);
  ASSERT_EQ(link->enableStream(2, 3, 27, 0, true), aErrNone);
  uint8_t streaming = 0;
  EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
  EXPECT_EQ(streaming, 1);

  // Fresh once per sample, then stale with the same value until the next.
  bool freshThenStale = false;
  for (int attempt = 0; attempt < 20 && !freshThenStale; attempt++) {
    ASSERT_TRUE(waitUntil([&] { return link->getStreamValue(2, 3, 27, 0, 0, &value) == aErrNone; }));
    EXPECT_EQ(value, temperature);
    value = 0;
    freshThenStale = link->getStreamValue(2, 3, 27, 0, 0, &value) == aErrStreamStale;
    if (freshThenStale) {
      EXPECT_EQ(value, temperature);
    }
  }
  EXPECT_TRUE(freshThenStale);

  // A get of a streamed value is answered without asking the device.
  int before = systemRequests();
  int32_t got = 0;
  aErr err = system.getTemperature(&got);
  EXPECT_TRUE(err == aErrNone || err == aErrStreamStale) << err;
  EXPECT_EQ(got, -5000);
  EXPECT_EQ(systemRequests(), before);

  ASSERT_EQ(link->enableStream(2, 3, 27, 0, false), aErrNone);
  EXPECT_EQ(link->getStreamValue(2, 3, 27, 0, 0, &value), aErrNotFound);
  EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
  EXPECT_EQ(streaming, 0);
  // Unsubscribed: the get asks the device again.
  EXPECT_EQ(system.getTemperature(&got), aErrNone);
  EXPECT_EQ(systemRequests(), before + 1);
}

// The value of the next sample of system option `option`: a fresh value
// already held is passed over first.
bool nextSample(Link* link, uint8_t option, uint32_t* value) {
  link->getStreamValue(2, 3, option, 0, 0, value);
  return waitUntil([&] { return link->getStreamValue(2, 3, option, 0, 0, value) == aErrNone; }, 5000);
}

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Several objects on one link (a second holder of the same device link):
// each object's streams keep coming while the other's come and go.
TEST_F(StreamsTest, TwoObjectsOnOneLinkEachKeepTheirStreams) {
  auto second = std::unique_ptr<Link>(new Link(tcpSpec(kDevice, vdev->tcpPort("40F5849A")), "second"));
  ASSERT_EQ(second->setConfig(noSharing()), aErrNone);
  ASSERT_EQ(second->connect(), aErrNone);
  ASSERT_EQ(second->getLinkID(), link->getLinkID());
  ASSERT_EQ(link->enableStream(2, 3, 27, 0, true), aErrNone);    // temperature
  ASSERT_EQ(second->enableStream(2, 3, 12, 0, true), aErrNone);  // input voltage
  uint32_t value = 0;
  EXPECT_TRUE(nextSample(link, 27, &value));
  EXPECT_EQ(value, (uint32_t)-5000);
  EXPECT_TRUE(nextSample(second.get(), 12, &value));
  EXPECT_EQ(value, 5000000u);
  EXPECT_EQ(link->getStreamValue(2, 3, 12, 0, 0, &value), aErrNotFound);
  EXPECT_EQ(second->getStreamValue(2, 3, 27, 0, 0, &value), aErrNotFound);

  // The second unsubscribes, subscribes again and goes: the first's stream goes on.
  ASSERT_EQ(second->enableStream(2, 3, 12, 0, false), aErrNone);
  EXPECT_TRUE(nextSample(link, 27, &value));
  ASSERT_EQ(second->enableStream(2, 3, 12, 0, true), aErrNone);
  EXPECT_TRUE(nextSample(second.get(), 12, &value));
  second.reset();
  EXPECT_TRUE(link->isConnected());
  EXPECT_TRUE(nextSample(link, 27, &value));
  EXPECT_EQ(value, (uint32_t)-5000);
  EXPECT_EQ(aLink_GetPacket(link->getLinkID()), nullptr);  // stream packets still never queued
}

// A reset rebuilds the connection under the object: its streams and its
// packet log go on; without the device the reset says so.
TEST_F(StreamsTest, ResetKeepsStreamsAndTheLogAndFailsWithoutTheDevice) {
  char path[] = "/tmp/streams-reset-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Remove {
    const char* path;
    ~Remove() { unlink(path); }
  } remove{path};
  ASSERT_EQ(link->enablePacketLog(path), aErrNone);
  ASSERT_EQ(link->enableStream(2, 3, 27, 0, true), aErrNone);
  uint32_t value = 0;
  ASSERT_TRUE(nextSample(link, 27, &value));

  ASSERT_EQ(link->reset(), aErrNone);
  EXPECT_TRUE(link->isConnected());
  EXPECT_TRUE(nextSample(link, 27, &value));  // the device streams on the new connection
  EXPECT_EQ(value, (uint32_t)-5000);
  uint32_t serial = 0;
  EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
  EXPECT_EQ(serial, kDevice);
  // The request made after the reset is logged.
  EXPECT_TRUE(waitUntil([&] { return fileText(path).find("5 > 0x2 0x3 0x3 0x49 0x20 \r\n") != std::string::npos; }))
      << fileText(path);

  // The device goes away and refuses connections: the reset fails.
  ASSERT_TRUE(VirtualDeviceRunner::field(vdev->control(R"({"cmd": "drop", "serial": "40F5849A", "mode": "reset",)"
                                                       R"( "down_ms": 6000, "listener": "close"})"),
                                         "ok") == "true");
  ASSERT_TRUE(waitUntil([&] { return !link->isConnected(); }));
  EXPECT_NE(link->reset(), aErrNone);
  EXPECT_FALSE(link->isConnected());
  // Later tests find the device back.
  EXPECT_TRUE(waitUntil([&] {
    return VirtualDeviceRunner::field(vdev->control(R"({"cmd": "state", "serial": "40F5849A"})"), "mode") ==
           "\"app\"";
  }));
}

struct CallbackLog {
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::set<uint8_t> options;
  SystemClass* system = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> linkRequests{0};  // link requests made from a callback that succeeded
};

uint8_t logCallback(const aPacket* packet, void* ref) {
  CallbackLog* log = static_cast<CallbackLog*>(ref);
  {
    std::lock_guard<std::mutex> hold(log->lock);
    log->threads.insert(std::this_thread::get_id());
    log->options.insert(packet->data[1]);
  }
  // A callback may use the link: the reply arrives through the input thread,
  // which must therefore not be the one running this callback.
  if (log->calls++ == 0) {
    uint32_t serial = 0;
    if (log->system->getSerialNumber(&serial) == aErrNone && serial == kDevice)
      log->linkRequests++;
  }
  return 0;
}

TEST_F(StreamsTest, WildcardRegistrationAndCallbacksOnTheWorker) {
  CallbackLog log;
  log.system = &system;
  struct StopFirst {  // the worker must be gone before the log
    Module* module;
    ~StopFirst() { module->disconnect(); }
  } stopFirst{module.get()};
  ASSERT_EQ(system.registerOptionCallback(Link::STREAM_ANY, true, logCallback, &log), aErrNone);

  // Samples of option 12 create an exact entry that answers gets.
  uint32_t value = 0;
  ASSERT_TRUE(waitUntil([&] { return link->getStreamValue(2, 3, 12, 0, 0, &value) != aErrNotFound; }));
  EXPECT_EQ(value, 5000000u);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> hold(log.lock);
    return log.options.count(4) && log.options.count(12) && log.options.count(27);
  }));
  ASSERT_TRUE(waitUntil([&] { return log.linkRequests == 1; }));
  {
    std::lock_guard<std::mutex> hold(log.lock);
    EXPECT_EQ(log.threads.size(), 1u);
    EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);
  }

  // Status lists the concrete keys only, never the wildcard registration.
  Link::StreamStatusEntry entries[16];
  uint32_t count = 0;
  ASSERT_EQ(system.getStreamStatus(entries, 16, &count), aErrNone);
  EXPECT_GE(count, 3u);
  for (uint32_t i = 0; i < count; i++) {
    EXPECT_NE(Link::getStreamKeyElement(entries[i].key, Link::STREAM_KEY_OPTION), 0xFF);
    EXPECT_NE(Link::getStreamKeyElement(entries[i].key, Link::STREAM_KEY_SUBINDEX), 0xFF);
  }
  EXPECT_EQ(system.getStreamStatus(entries, 1, &count), aErrSize);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(system.getStreamStatus(nullptr, 1, &count), aErrParam);

  ASSERT_EQ(system.registerOptionCallback(Link::STREAM_ANY, false, nullptr, nullptr), aErrNone);
  EXPECT_TRUE(link->filterActiveStreamKeys(2, 3, 0xFF, 0, 0xFF, true).empty());
  EXPECT_EQ(link->getStreamValue(2, 3, 12, 0, 0, &value), aErrNotFound);
}

TEST_F(StreamsTest, RegistrationRefusals) {
  EXPECT_EQ(link->registerStreamCallback(3, 3, 4, 0, true, nullptr, nullptr), aErrParam);
  EXPECT_EQ(link->registerStreamCallback(0xFF, 3, 4, 0, true, nullptr, nullptr), aErrParam);
  EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
  // No module 4 answers the registration; nothing stays registered.
  EXPECT_EQ(link->enableStream(4, 3, 4, 0, true), aErrTimeout);
  EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());

  module->disconnect();
  Link::StreamStatusEntry entry;
  uint32_t count = 0;
  EXPECT_EQ(link->getStreamStatus(2, 3, 0xFF, 0, 0xFF, &entry, 1, &count), aErrConnection);
  EXPECT_EQ(link->enableStream(2, 3, 4, 0, true), aErrConnection);
  EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

// ---------------------------------------------------------------- a full ring

// A device on a local TCP socket that answers the address query, stream
// registrations and echoes, and sends whatever the test hands it.
class StreamPeer {
 public:
  StreamPeer() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, (sockaddr*)&addr, sizeof addr);
    socklen_t size = sizeof addr;
    getsockname(m_listener, (sockaddr*)&addr, &size);
    m_port = ntohs(addr.sin_port);
    listen(m_listener, 1);
    m_thread = std::thread([this] { run(); });
  }
  ~StreamPeer() {
    m_stop = true;
    shutdown(m_listener, SHUT_RDWR);
    if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
    if (m_socket >= 0) close(m_socket);
  }
  uint16_t port() const { return m_port; }

  void send(const Bytes& bytes) {
    std::lock_guard<std::mutex> hold(m_sendLock);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += (size_t)n;
    }
  }

 private:
  void run() {
    pollfd p{m_listener, POLLIN, 0};
    while (!m_stop && poll(&p, 1, 100) == 0) {}
    if (m_stop) return;
    m_socket = accept(m_listener, nullptr, nullptr);
    Bytes packet;
    uint8_t byte;
    pollfd q{m_socket, POLLIN, 0};
    while (!m_stop) {
      if (poll(&q, 1, 100) <= 0) continue;
      if (recv(m_socket, &byte, 1, 0) != 1) return;
      packet.push_back(byte);
      if (packet.size() < 2 || packet.size() != packet[1] + 2u) continue;
      answer(packet);
      packet.clear();
    }
  }

  void answer(const Bytes& packet) {
    if (packet[0] == 0xAD) send({2, 0});
    if (packet[0] != 2 || packet.size() < 3) return;
    if (packet[2] == 0x5D && packet.size() >= 5) send({2, 3, 0x5D, (uint8_t)(packet[3] | 0xC0), 0});
    if (packet[2] == 0x17) send(packet);
  }

  int m_listener = -1;
  std::atomic<int> m_socket{-1};
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_sendLock;
  std::thread m_thread;
};

struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, open = false;
  std::atomic<int> calls{0};
};

uint8_t gatedCallback(const aPacket*, void* ref) {
  Gate* gate = static_cast<Gate*>(ref);
  gate->calls++;
  std::unique_lock<std::mutex> hold(gate->lock);
  gate->entered = true;
  gate->changed.notify_all();
  gate->changed.wait_for(hold, std::chrono::seconds(30), [&] { return gate->open; });
  return 0;
}

TEST(StreamRing, DropsCallsBeyondTheRing) {
  StreamPeer peer;
  Gate gate;  // outlives the link, whose worker may still be leaving a call
  Link link(tcpSpec(0x0F0F0F0F, peer.port()), "ring");
  ASSERT_EQ(link.setConfig(noSharing()), aErrNone);
  ASSERT_EQ(link.connect(), aErrNone);
  ASSERT_EQ(link.registerStreamCallback(2, 3, 4, 0, true, gatedCallback, &gate), aErrNone);

  // The first call occupies the worker; then 600 more arrive while it waits.
  peer.send(sample(4, 0, Link::STREAM_PACKET_U8, 1));
  {
    std::unique_lock<std::mutex> hold(gate.lock);
    ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  Bytes burst;
  for (int i = 0; i < 600; i++) {
    Bytes one = sample(4, 0, Link::STREAM_PACKET_U32, (uint32_t)i);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  peer.send(burst);
  // The echo comes back after the burst, so the input thread has seen all of it.
  const uint8_t marker = 0x55;
  ASSERT_EQ(link.sendPacket(2, 0x17, 1, &marker), aErrNone);
  uint8_t match = 0x17, length = 1, reply[28];
  ASSERT_EQ(link.receivePacket(2, &match, &length, reply), aErrNone);

  {
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.open = true;
    gate.changed.notify_all();
  }
  ASSERT_TRUE(waitUntil([&] { return gate.calls >= 500; }));
  aTime_MSSleep(300);
  EXPECT_EQ(gate.calls, 500);  // the running call and 499 waiting ones
  uint32_t value = 0;
  EXPECT_EQ(link.getStreamValue(2, 3, 4, 0, 0, &value), aErrNone);
  EXPECT_EQ(value, 599u);
}

}  // namespace
