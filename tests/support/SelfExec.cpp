/*
 * Lets a test binary rerun itself: under() replaces the process with a wrapper command that runs
 * this same executable with the same arguments, and spawnHelper starts a second copy with one
 * extra environment variable, which joinHelper then waits on. Arguments come from
 * /proc/self/cmdline, the executable from /proc/self/exe.
 */
#include "SelfExec.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

namespace SelfExec {

namespace {

std::vector<std::string> sOwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

bool listingTests() {
  for (const std::string& a : sOwnArguments())
    if (a.rfind("--gtest_list_tests", 0) == 0) return true;
  return false;
}

bool under(std::vector<std::string> wrapper, const char* what) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return false;
  self[len] = 0;
  std::vector<std::string> args = sOwnArguments();
  wrapper.push_back(self);
  // The original argv[0] is skipped, replaced by the resolved executable path; execv does not
  // search PATH, so the wrapper's first word must be a path.
  wrapper.insert(wrapper.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> argv;
  for (std::string& a : wrapper) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  std::perror(what);
  _exit(127);
}

pid_t spawnHelper(const std::string& variable, const std::string& value) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
  env.push_back(variable + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  // The helper gets only its own path as argument and the parent's environment plus
  // variable=value.
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Polls every 100 ms for seconds × 10 rounds; returns the exit code on a normal exit, else -1,
// killing and reaping the helper on timeout.
int joinHelper(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 10; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace SelfExec
