/*
 * Runs the ROM simulator under python3 as a child process and talks to it in lines: each command
 * written to the child's input gets one reply line from its output. Bytes read past a newline stay
 * buffered for the next read. The constructor waits for the first line and takes the
 * pseudo-terminal path from its "pty" field, so running() is false when the child failed to start
 * or said nothing in time. get, fault and memory all go through command.
 */
#include "BootRomSim.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {
// Limit for each reply line, including the first line the child prints after starting.
constexpr int kReplyTimeoutMs = 20000;

// Finds "key": " by plain text search, with exactly one space after the colon, and returns the
// text up to the next double quote; "" when the key is absent or the value has no closing quote.
std::string _field(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\": \"";
  size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}
}  // namespace

BootRomSim::BootRomSim(const std::string& sourceDir, const std::string& kind, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::string script = sourceDir + "/tools/bootrom-sim/bootrom_sim.py";
  std::vector<std::string> words = {"python3", script, kind};
  words.insert(words.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    // The simulator ends with the test, even when the test aborts.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // All four original pipe ends are closed in the child, so closing in[1] in the parent gives
    // the child's input end of file.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  // On fork failure the pipe ends are still stored for the destructor to close; pty_ stays empty.
  if (pid_ < 0) return;
  std::string ready = readLine(kReplyTimeoutMs);
  pty_ = _field(ready, "pty");
}

// Asks the child to quit and closes its input, then polls up to 100 times at 50 ms (about 5 s)
// before SIGKILL, always reaping the child.
BootRomSim::~BootRomSim() {
  if (toChild_ >= 0) {
    ssize_t ignored = write(toChild_, "quit\n", 5);
    (void)ignored;
    close(toChild_);
  }
  if (pid_ > 0) {
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (fromChild_ >= 0) close(fromChild_);
}

// The deadline covers all reads together, so a line arriving in several chunks still ends within
// timeoutMs; timeout, poll error, end of file or read error give "".
std::string BootRomSim::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fromChild_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[65536];
    ssize_t n = read(fromChild_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

std::string BootRomSim::command(const std::string& line) {
  if (toChild_ < 0) return "";
  std::string text = line + "\n";
  if (write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  return readLine(kReplyTimeoutMs);
}

std::string BootRomSim::get(const std::string& path) {
  std::string reply = command("get " + path);
  // Only a reply shaped exactly {"value": X, "ok": true} yields X as raw JSON text; anything else
  // is returned inside angle brackets, so comparisons fail and show the full reply.
  const std::string head = "{\"value\": ", tail = ", \"ok\": true}";
  if (reply.size() < head.size() + tail.size() || reply.compare(0, head.size(), head) != 0 ||
      reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0)
    return "<" + reply + ">";
  return reply.substr(head.size(), reply.size() - head.size() - tail.size());
}

void BootRomSim::fault(const std::string& name, const std::string& value) { command("fault " + name + " " + value); }

std::vector<unsigned char> BootRomSim::memory(unsigned address, unsigned count) {
  std::string hex = _field(command("memory " + std::to_string(address) + " " + std::to_string(count)), "hex");
  std::vector<unsigned char> out;
  // Each two hex digits become one byte, e.g. "0aff" gives {0x0a, 0xff}; an odd last digit is
  // dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}
