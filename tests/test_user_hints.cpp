// A serial port the user may not open names the group to join, once per run.
// The port is opened by an unprivileged child: root would be let in.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Log.h"
#include "aHints.h"
#include "aStream.h"
#include "aStream_Serial.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// Opens the port twice as nobody with the debug log going to log_path;
// returns the child's exit status (0: both opens were refused with aErrPermission).
int _open_as_nobody(const std::string& port, const std::string& log_path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    FILE* log = std::fopen(log_path.c_str(), "w");
    if (!log) _exit(3);
    Log::SetOutput(log);
    for (int i = 0; i < 2; ++i) {
      aStreamRef stream = nullptr;
      if (aStream_CreateSerial(port.c_str(), 6, false, 0, 0, &stream) != aErrPermission) _exit(4);
    }
    std::fclose(log);
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string _read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t _count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(UserHints, SerialPortWithoutPermissionNamesTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as nobody";
  const group* dialout = getgrnam("dialout");
  if (!dialout) GTEST_SKIP() << "no dialout group";
  struct Case {
    gid_t owner;
    const char* join;   // the group the hint tells the user to join
    bool names_owner;   // the hint says which group owns the port
  };
  std::vector<Case> cases = {
      {dialout->gr_gid, "sudo usermod -aG dialout $USER", false},
      {0, "sudo usermod -aG dialout $USER", false},  // root's group is nobody's to join
  };
  if (const group* tty = getgrnam("tty")) cases.push_back({tty->gr_gid, "sudo usermod -aG tty $USER", true});
  char dir_template[] = "/tmp/updater-hints-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir(dir_template);
  chmod(dir.c_str(), 0777);
  for (const Case& c : cases) {
    const std::string port = (dir / "ttyQV0").string();
    const std::string log = (dir / "log").string();
    std::ofstream(port).put('x');
    ASSERT_EQ(chown(port.c_str(), 0, c.owner), 0);
    ASSERT_EQ(chmod(port.c_str(), 0660), 0);
    ASSERT_EQ(_open_as_nobody(port, log), 0) << "the open was not refused with aErrPermission";
    const std::string text = _read(log);
    EXPECT_EQ(_count(text, "No permission to open serial port " + port + "."), 1u) << text;
    EXPECT_NE(text.find(c.join), std::string::npos) << text;
    EXPECT_EQ(text.find("this one to the group") != std::string::npos, c.names_owner) << text;
    fs::remove(port);
  }
  fs::remove_all(dir);
}
