/*
 * Connects C++ tests to the USB test double. ensureHarness re-executes the program under the
 * double's Python tool and passes it a control socket path unique to the process. active() and
 * command() rely on USB_DOUBLE_CONTROL, which this code reads but never sets. command sends one
 * line over that Unix socket and reduces the reply to the text after "ok" or an "err" string.
 * record builds on command and pulls integers out of a device's record text.
 */
#include "UsbDouble.h"

#include "SelfExec.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace UsbDouble {

namespace {

const char* kControlVariable = "USB_DOUBLE_CONTROL";

}  // namespace

bool active() { return getenv(kControlVariable) != nullptr; }

bool ensureHarness(const char* sourceDir) {
  if (active()) return true;
  if (SelfExec::listingTests()) return false;
  std::string tool = std::string(sourceDir) + "/tools/usb-double/usbdouble.py";
  // The pid keeps the sockets of test programs running at the same time apart, e.g. pid 4242 gives
  // /tmp/qv-usbdouble-4242.sock.
  std::string control = "/tmp/qv-usbdouble-" + std::to_string(getpid()) + ".sock";
  // The trailing "--" ends the tool's options; under() appends this program and its arguments
  // after it.
  return SelfExec::under({"/usr/bin/python3", tool, "--control", control, "--timeout", "300", "--"},
                         "cannot start the USB test double");
}

std::string command(const std::string& line) {
  const char* path = getenv(kControlVariable);
  if (!path) return "err not running under the USB test double";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "err no socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  // Without the 30 s receive time-out, a double that never answers would block the read loop below
  // for good.
  timeval wait{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "err cannot reach the USB test double";
  }
  std::string out = line + "\n", reply;
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) reply = "err short write";
  char buf[4096];
  // Stops once the reply ends in a newline, or when read reports end of stream, an error or the
  // time-out.
  while (reply.empty() || reply.back() != '\n') {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == ' ')) reply.pop_back();
  // An offset of 3 skips "ok" and one separator: "ok 7" gives "7", and a bare "ok" gives an empty
  // string.
  if (reply.rfind("ok", 0) == 0) return reply.size() > 3 ? reply.substr(3) : std::string();
  return reply.empty() ? "err no reply" : reply;
}

std::vector<int> record(const std::string& device, const std::string& key) {
  std::string json = command("record " + device);
  std::vector<int> values;
  size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return values;
  // Skips the two quotes, the colon and the space around the key: for "out" that is 3 + 4 = 7
  // characters.
  at += key.size() + 4;
  // A scalar counter such as "opens": 3 becomes the list {3}.
  if (json[at] != '[') {
    values.push_back(atoi(json.c_str() + at));
    return values;
  }
  size_t end = json.find(']', at);
  std::stringstream list(json.substr(at + 1, end - at - 1));
  std::string item;
  // Splits the text between the brackets at commas, and atoi skips leading blanks: "1, 2" gives
  // {1, 2}, while "[]" gives an empty list.
  while (std::getline(list, item, ','))
    if (!item.empty()) values.push_back(atoi(item.c_str()));
  return values;
}

}  // namespace UsbDouble
