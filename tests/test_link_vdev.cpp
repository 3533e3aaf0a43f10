// labels: threads
// End to end: links to the project's virtual device (tools/virtual-device)
// over TCP on 127.0.0.1 and over its serial pseudo-terminal.
#include <sys/prctl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include "LinkTestDevice.h"
#include "aLink.h"

namespace {

const uint32_t kSerial = 0x40F5849A;

// The simulator as a child process, with its announced TCP port, serial path
// and control port.
class VirtualDevice {
 public:
  VirtualDevice() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // the peer ends with the test, even on abort
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string script = std::string(SOURCE_DIR) + "/tools/virtual-device/vdev.py";
      execlp("python3", "python3", script.c_str(), "--device",
             "serial=40F5849A,links=tcp+serial,heartbeat_ms=200", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    events_ = fdopen(out[0], "r");
    char line[4096];
    while (events_ != nullptr && std::fgets(line, sizeof line, events_) != nullptr) {
      std::string text(line);
      if (text.find("\"event\": \"control\"") != std::string::npos) control_ = number(text, "port");
      if (text.find("\"kind\": \"tcp\"") != std::string::npos) tcpPort_ = number(text, "port");
      if (text.find("\"kind\": \"serial\"") != std::string::npos) serialPath_ = field(text, "path");
      if (text.find("\"event\": \"ready\"") != std::string::npos) break;
    }
  }
  ~VirtualDevice() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (events_ != nullptr) std::fclose(events_);
  }
  bool ready() const { return tcpPort_ != 0 && !serialPath_.empty() && control_ != 0; }
  uint16_t tcpPort() const { return static_cast<uint16_t>(tcpPort_); }
  const std::string& serialPath() const { return serialPath_; }

  // One control request; returns the answer line.
  std::string request(const std::string& json) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = json + "\n";
      (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char c;
      while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
    close(fd);
    return answer;
  }
  // Heartbeat counter of the device ("sent", "answered", "wrong").
  int heartbeats(const std::string& which) {
    std::string state = request("{\"cmd\": \"state\", \"serial\": \"40F5849A\"}");
    size_t at = state.find("\"heartbeat\"");
    return at == std::string::npos ? -1 : number(state.substr(at), which);
  }

 private:
  static int number(const std::string& text, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\": ([0-9]+)");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : 0;
  }
  static std::string field(const std::string& text, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\": \"([^\"]*)\"");
    return std::regex_search(text, m, re) ? std::string(m[1]) : std::string();
  }

  pid_t pid_ = -1;
  FILE* events_ = nullptr;
  int control_ = 0;
  int tcpPort_ = 0;
  std::string serialPath_;
};

bool isHeartbeat(const aPacket* p, void*) { return p->length == 2 && p->data[0] == 0; }
bool isAddress(const aPacket* p, void*) { return p->length == 0; }

// The device's module address, asked through the link.
int moduleAddress(uint32_t id) {
  const uint8_t none = 0;
  aPacket* query = aPacket_CreateWithData(0xAD, 0, &none);
  aLink_PutPacket(id, query);
  aPacket_Destroy(&query);
  aPacket* answer = aLink_AwaitFirst(id, isAddress, nullptr, 2000);
  int address = answer != nullptr ? answer->address : -1;
  aPacket_Destroy(&answer);
  return address;
}

class LinkVirtualDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(device.ready()) << "virtual device did not start"; }

  // Heartbeats are answered correctly, never queued, and the link stays up;
  // garbage on the line costs only a resynchronisation.
  void exercise(uint32_t id) {
    ASSERT_NE(0u, id);
    EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
    EXPECT_EQ(2, moduleAddress(id));
    const int answered = device.heartbeats("answered");
    EXPECT_TRUE(eventually([&] { return device.heartbeats("answered") >= answered + 3; }));
    EXPECT_EQ(0, device.heartbeats("wrong"));
    EXPECT_EQ(0u, aLink_DrainPackets(id, isHeartbeat, nullptr));
    EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));

    device.request("{\"cmd\": \"garbage\", \"serial\": \"40F5849A\"}");
    EXPECT_TRUE(eventually([&] {
      aLink_DrainPackets(id, isAddress, nullptr);
      return aLink_GetStatus(id) == linkStatusRunning && moduleAddress(id) == 2;
    }, 8000));
    aLink_Destroy(&id);
  }

  VirtualDevice device;
};

TEST_F(LinkVirtualDevice, TcpLink) {
  exercise(aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), device.tcpPort()));
}

TEST_F(LinkVirtualDevice, SerialLink) {
  exercise(aLink_CreateSerial(kSerial, device.serialPath().c_str(), 115200));
}

}  // namespace
