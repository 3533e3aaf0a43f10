/*
 * Decides, at static initialisation, how a test program relates to the virtual device bed. It may
 * already run inside vdev, with both variables set. It may have been started for the bed but lack
 * a control socket, or it may only list tests. Otherwise it enters a private network namespace and
 * execs itself under vdev.py with its own arguments. reason() keeps the cause of any failure.
 * control and tcpPort talk to vdev over TCP at the host:port given in VDEV_CONTROL.
 */
#include "VirtualDeviceBed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "NetNamespace.h"

namespace VirtualDeviceBed {

namespace {

// Set for the program that vdev starts; vdev adds VDEV_CONTROL.
const char* kBedVariable = "QV_VIRTUAL_DEVICE_BED";

// A function-local static is built on first use, so it is ready even though ensure runs from
// another file-scope initialiser.
std::string& sReason() {
  static std::string reason;
  return reason;
}

// /proc/self/cmdline separates arguments with NUL bytes; element 0 is the program name as it was
// invoked.
std::vector<std::string> sOwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

bool active() { return getenv(kBedVariable) != nullptr && getenv("VDEV_CONTROL") != nullptr; }

std::string reason() { return sReason(); }

bool ensure(const char* sourceDir, const std::vector<std::string>& devices) {
  if (active()) {
    // The devices live in vdev; without it there is nothing to test against.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return true;
  }
  // This is the copy that vdev started. Re-executing here would start vdev again inside itself, so
  // it gives up instead.
  if (getenv(kBedVariable) != nullptr) {
    sReason() = "started for the bed, but vdev gave no control socket";
    return false;
  }
  std::vector<std::string> args = sOwnArguments();
  for (const std::string& a : args) {
    // The prefix test also matches forms such as --gtest_list_tests=1.
    if (a.rfind("--gtest_list_tests", 0) == 0) {
      sReason() = "listing tests";
      return false;
    }
  }
  std::string why;
  // The namespace is entered before exec, so vdev and the restarted program both run inside it.
  if (!NetNamespace::enter(&why)) {
    sReason() = "no private network: " + why;
    return false;
  }
  char self[4096];
  // readlink does not NUL-terminate, so one byte is kept free for the terminator written below.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    sReason() = "cannot find the program itself";
    return false;
  }
  self[length] = 0;
  std::vector<std::string> full = {"python3", std::string(sourceDir) + "/tools/virtual-device/vdev.py",
                                   "--usb", "--discovery-interface", NetNamespace::kAddress};
  for (const std::string& device : devices) {
    full.push_back("--device");
    full.push_back(device);
  }
  full.push_back("--");
  full.push_back(self);
  // Drops the old element 0, which the resolved path in self replaces; the empty check keeps
  // begin() + 1 in range.
  full.insert(full.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> argv;
  // These pointers point into the strings of full, which stay alive until execvp replaces the
  // process.
  for (std::string& a : full) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The restarted program inherits this through vdev and so takes the active() or bed branch
  // instead of re-executing again.
  setenv(kBedVariable, "1", 1);
  execvp(argv[0], argv.data());
  perror("cannot start the virtual device");
  // _exit skips atexit handlers and static destructors in a process that is still in static
  // initialisation.
  _exit(127);
}

std::string control(const std::string& request) {
  const char* where = getenv("VDEV_CONTROL");
  if (where == nullptr) return "";
  std::string text(where);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) return "";
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string line = request + "\n";
    if (send(s, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char c;
      pollfd p{s, POLLIN, 0};
      while (poll(&p, 1, 10000) > 0 && recv(s, &c, 1, 0) == 1 && c != '\n') answer += c;
    }
  }
  close(s);
  return answer;
}

uint16_t tcpPort(const std::string& serial) {
  // The list comes with sorted keys: a device's "links" precede its "serial".
  std::string list = control(R"({"cmd": "list"})");
  size_t device = list.find("\"serial\": \"" + serial + "\"");
  if (device == std::string::npos) return 0;
  // Searches back from the serial to the nearest object that opens with "links". This relies on
  // the sorted keys putting links first.
  size_t start = list.rfind("{\"links\": [", device);
  size_t tcp = list.find("\"kind\": \"tcp\"", start);
  // A tcp link found after the serial belongs to a later device, so this device has none.
  if (start == std::string::npos || tcp == std::string::npos || tcp > device) return 0;
  size_t port = list.find("\"port\": ", tcp);
  if (port == std::string::npos || port > device) return 0;
  // 8 is the length of "port": with its trailing space.
  return static_cast<uint16_t>(atoi(list.c_str() + port + 8));
}

}  // namespace VirtualDeviceBed
