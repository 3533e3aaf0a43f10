#include "SelfExec.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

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
  wrapper.insert(wrapper.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> argv;
  for (std::string& a : wrapper) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  std::perror(what);
  _exit(127);
}

}  // namespace SelfExec
