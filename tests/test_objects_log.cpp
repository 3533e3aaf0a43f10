// labels: threads
// The packet log of a Link object: the file holds every packet up to the last
// one when the object is destroyed or the log disabled, and no logger thread
// is left behind by a disconnect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Link.h"
#include "LinkTestDevice.h"

using namespace Telmorix::Quorvelle;

namespace {

aNexoConfig noSharing() {
  aNexoConfig config;
  config.enabled = false;
  config.fallback = false;
  return config;
}

class ObjectLog : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override { unlink(path); }

  std::unique_ptr<Link> connected() {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serialNumber = 0x66666666;
    spec.address = TcpDevice::address();
    spec.t.port = device.port();
    std::unique_ptr<Link> link(new Link(spec, "log"));
    EXPECT_EQ(link->setConfig(noSharing()), aErrNone);
    EXPECT_EQ(link->connect(), aErrNone);
    return link;
  }

  // Echo requests and their replies, each awaited.
  static void converse(Link& link, int pairs) {
    for (int i = 0; i < pairs; i++) {
      const uint8_t tag = static_cast<uint8_t>(i);
      ASSERT_EQ(link.sendPacket(2, 0x17, 1, &tag), aErrNone);
      uint8_t match[2] = {0x17, tag}, length = 2, reply[28];
      ASSERT_EQ(link.receivePacket(2, match, &length, reply), aErrNone);
    }
  }

  // How many lines of the file show an echo packet, and whether the log's start is noted.
  int echoLines(bool* started, std::string* head = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    *started = text.find(std::string("6 < START\0\r\n", 12)) != std::string::npos;
    if (head != nullptr) *head = text.substr(0, 40);
    int n = 0;
    for (size_t at = text.find(" 0x2 0x2 0x17 "); at != std::string::npos; at = text.find(" 0x2 0x2 0x17 ", at + 1))
      n++;
    return n;
  }

  TcpDevice device{2};
  char path[32] = "/tmp/objects-log-XXXXXX";
};

// The logger writes out records a few milliseconds after they are made; the
// ones still in the ring when the log stops must reach the file all the same.
TEST_F(ObjectLog, CompleteAfterDestroyAndAfterDisable) {
  const int kPairs = 20;
  for (int round = 0; round < 100; round++) {
    ASSERT_EQ(truncate(path, 0), 0);
    std::unique_ptr<Link> link = connected();
    ASSERT_EQ(link->enablePacketLog(path), aErrNone);
    converse(*link, kPairs);
    const bool destroy = round % 2 == 0;
    if (destroy) link.reset();
    else ASSERT_EQ(link->disablePacketLog(), aErrNone);
    bool started = false;
    std::string head;
    ASSERT_EQ(echoLines(&started, &head), 2 * kPairs) << (destroy ? "destroyed" : "disabled") << ", round " << round;
    ASSERT_TRUE(started) << "round " << round << ": " << head;
  }
}

int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(ObjectLog, DisconnectEndsTheLogger) {
  const int before = threads();
  std::unique_ptr<Link> link = connected();
  ASSERT_EQ(link->enablePacketLog(path), aErrNone);
  converse(*link, 3);
  EXPECT_EQ(threads(), before + 3);  // input, output and logger threads
  ASSERT_EQ(link->disconnect(), aErrNone);
  EXPECT_TRUE(eventually([&] { return threads() == before; }, 2000));
  bool started = false;
  EXPECT_EQ(echoLines(&started), 6);
  EXPECT_EQ(link->enablePacketLog(path), aErrConfiguration);
}

}  // namespace
