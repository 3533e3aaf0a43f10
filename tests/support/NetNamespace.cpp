/*
 * Moves the whole process into a new network namespace and sets up its links with the ip command,
 * at most once per process; outcome and reason are kept in file-level state that enter() and
 * inside() report. Checks run in order, root, a single thread, namespace identity before and after
 * unshare, then each ip step, and stop at the first failure.
 */
#include "NetNamespace.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <vector>

extern char** environ;

namespace NetNamespace {
namespace {

bool gTried = false;
bool gInside = false;
std::string gReason;

// -1 when the "Threads:" line is missing, which the caller treats as not single-threaded.
int sThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The namespace's identity is the inode of /proc/self/ns/net; an unchanged inode after unshare
// means no move happened.
bool sNamespaceInode(ino_t* inode) {
  struct stat st;
  if (stat("/proc/self/ns/net", &st) != 0) return false;
  *inode = st.st_ino;
  return true;
}

// Runs "ip" with the words; true when it exits with 0.
bool sIp(std::vector<std::string> words, std::string* reason) {
  words.insert(words.begin(), "ip");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ);
  int status = 0;
  // Success needs spawn, wait, a normal exit and status 0; otherwise the reason quotes the
  // command, e.g. "ip link set lo up" failed, plus the spawn error text if spawning failed.
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string command;
  for (size_t i = 0; i + 1 < argv.size(); i++) command += std::string(i ? " " : "") + argv[i];
  *reason = "\"" + command + "\" failed" + (rc != 0 ? std::string(": ") + strerror(rc) : std::string());
  return false;
}

bool sEnter(std::string* reason) {
  if (geteuid() != 0) {
    *reason = "a private network namespace needs root";
    return false;
  }
  if (sThreadCount() != 1) {
    *reason = "the process already runs threads; enter the network namespace before starting any";
    return false;
  }
  ino_t before = 0, after = 0;
  if (!sNamespaceInode(&before)) {
    *reason = "cannot read /proc/self/ns/net";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *reason = std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
    return false;
  }
  if (!sNamespaceInode(&after) || after == before) {
    *reason = "the network namespace did not change";
    return false;
  }
  // && stops at the first failing step and keeps its reason; v1 is brought up too, since a veth
  // link carries traffic only with both ends up.
  return sIp({"link", "set", "lo", "up"}, reason) &&
         sIp({"link", "add", kDevice, "type", "veth", "peer", "name", "v1"}, reason) &&
         sIp({"addr", "add", std::string(kAddress) + "/24", "dev", kDevice}, reason) &&
         sIp({"link", "set", kDevice, "up", "multicast", "on"}, reason) &&
         sIp({"link", "set", "v1", "up"}, reason);
}

}  // namespace

bool enter(std::string* reason) {
  // Only the first call does the work; later calls repeat its result and reason, failure included.
  if (!gTried) {
    gTried = true;
    gInside = sEnter(&gReason);
  }
  if (reason != nullptr) *reason = gReason;
  return gInside;
}

bool inside() {
  return gInside;
}

}  // namespace NetNamespace
