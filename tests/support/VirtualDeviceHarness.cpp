/*
 * Runs a test program as the child of vdev --usb, optionally inside a private network namespace,
 * and re-executes it through SelfExec. A program counts as inside only when both VDEV_CONTROL and
 * UMOCKDEV_DIR are set. control exchanges one JSON line with vdev over TCP. tcpPort, ptyPath and
 * heartbeats send a "state" request and read fields from the flat objects in the answer, with
 * VirtualDeviceRunner's field and unquote.
 */
#include "VirtualDeviceHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "NetNamespace.h"
#include "SelfExec.h"
#include "VirtualDeviceRunner.h"

namespace VirtualDeviceHarness {

namespace {

std::string& sReason() {
  static std::string reason;
  return reason;
}

// Lets each failure path record its reason and return false in a single statement.
bool sFail(const std::string& why) {
  sReason() = why;
  return false;
}

// The value of "key": in text, a string without its quotes.
std::string field(const std::string& text, const std::string& key) {
  // field returns the raw JSON value; unquote strips the quotes of strings and leaves numbers as
  // they are.
  return VirtualDeviceRunner::unquote(VirtualDeviceRunner::field(text, key));
}

// The device's link of one kind as described by the "state" answer.
std::string linkOfKind(const std::string& serial, const std::string& kind) {
  std::string state = control(R"({"cmd": "state", "serial": ")" + serial + "\"}");
  size_t links = state.find("\"links\": [");
  if (links == std::string::npos) return "";
  size_t end = state.find(']', links);
  // Takes the text from "links": [ up to the first ']', or to the end of the answer when there is
  // none.
  std::string list = state.substr(links, end == std::string::npos ? std::string::npos : end - links);
  // Each link is a flat object, so its text runs from one '{' to the next '}'.
  for (size_t open = list.find('{'); open != std::string::npos; open = list.find('{', open + 1)) {
    // When no '}' follows, find gives npos and substr runs to the end of the list.
    std::string link = list.substr(open, list.find('}', open) - open);
    if (field(link, "kind") == kind) return link;
  }
  return "";
}

}  // namespace

// Either variable alone counts as outside the harness.
bool active() { return getenv("VDEV_CONTROL") != nullptr && getenv("UMOCKDEV_DIR") != nullptr; }

std::string reason() { return sReason(); }

bool ensure(const char* sourceDir, const std::vector<std::string>& devices, bool privateNetwork) {
  if (active()) {
    // The test ends with the simulator, even when that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    return true;
  }
  if (SelfExec::listingTests()) return sFail("listing tests");
  std::vector<std::string> full = {"/usr/bin/python3",
                                   std::string(sourceDir) + "/tools/virtual-device/vdev.py", "--usb"};
  // Entering the namespace before exec lets vdev inherit it and answer discovery on kAddress.
  if (privateNetwork) {
    std::string why;
    if (!NetNamespace::enter(&why)) return sFail("no private network: " + why);
    full.push_back("--discovery-interface");
    full.push_back(NetNamespace::kAddress);
  }
  for (const std::string& device : devices) {
    full.push_back("--device");
    full.push_back(device);
  }
  full.push_back("--");
  // Returns only when the program cannot find itself; a failed start of the wrapper ends the
  // process inside under().
  SelfExec::under(full, "cannot start the virtual device");
  return sFail("cannot find the program itself");
}

std::string control(const std::string& request) {
  const char* where = getenv("VDEV_CONTROL");
  if (where == nullptr) return "";
  std::string text(where);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) != 1) return "";
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string line = request + "\n";
    if (send(s, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      char buffer[4096];
      pollfd p{s, POLLIN, 0};
      // Reads in chunks until a newline arrives, waiting at most 10 s for each chunk. Bytes after
      // the newline are dropped below.
      while (answer.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  close(s);
  size_t nl = answer.find('\n');
  // An answer that never reached its newline counts as a failure and gives an empty string.
  return nl == std::string::npos ? std::string() : answer.substr(0, nl);
}

// A plain text match, so the spacing must be exactly "ok": true.
bool ok(const std::string& answer) { return answer.find("\"ok\": true") != std::string::npos; }

uint16_t tcpPort(const std::string& serial) {
  // With no tcp link, linkOfKind gives "", field gives "", and the result is 0.
  std::string port = field(linkOfKind(serial, "tcp"), "port");
  return port.empty() ? 0 : static_cast<uint16_t>(atoi(port.c_str()));
}

std::string ptyPath(const std::string& serial) { return field(linkOfKind(serial, "serial"), "path"); }

int heartbeats(const std::string& serial, const std::string& which) {
  std::string state = control(R"({"cmd": "state", "serial": ")" + serial + "\"}");
  size_t at = state.find("\"heartbeat\": {");
  if (at == std::string::npos) return -1;
  // Cuts the flat heartbeat object at its '}': for {"sent": 5, "missed": 0}, asking for "sent"
  // gives 5.
  std::string value = field(state.substr(at, state.find('}', at) - at), which);
  // -1 tells a missing counter apart from a counter that reads 0.
  return value.empty() ? -1 : atoi(value.c_str());
}

}  // namespace VirtualDeviceHarness
