#pragma once
// A boot ROM simulation (tools/bootrom-sim) run as a child process for tests:
// the ROM sits behind a pseudo-terminal and is steered over the child's
// standard input and output.
#include <string>
#include <vector>

class BootRomSim {
 public:
  // kind is "lpc" or "imx"; args are extra command-line words; sourceDir is
  // the source tree (SOURCE_DIR in tests).
  BootRomSim(const std::string& sourceDir, const std::string& kind, const std::vector<std::string>& args = {});
  ~BootRomSim();
  BootRomSim(const BootRomSim&) = delete;
  BootRomSim& operator=(const BootRomSim&) = delete;

  bool running() const { return !pty_.empty(); }
  const std::string& pty() const { return pty_; }
  // Sends one control line; returns the JSON reply line ("" when none came).
  std::string command(const std::string& line);
  // The JSON text of one state value ("writes.0.lines" -> "[45, 45, 10]").
  std::string get(const std::string& path);
  void fault(const std::string& name, const std::string& value);
  // Bytes of simulated memory (empty on failure).
  std::vector<unsigned char> memory(unsigned address, unsigned count);

 private:
  std::string readLine(int timeoutMs);

  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffered_;
  std::string pty_;
};
