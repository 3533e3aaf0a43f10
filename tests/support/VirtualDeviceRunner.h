#pragma once
// Runs the project's virtual device (tools/virtual-device/vdev.py) as a child
// process for a test: writes its JSON configuration, reads its start-up lines
// (TCP ports and pseudo-terminal paths per device) and talks to its control
// socket on 127.0.0.1. Needs SOURCE_DIR.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

class VirtualDeviceRunner {
 public:
  VirtualDeviceRunner() = default;
  VirtualDeviceRunner(const VirtualDeviceRunner&) = delete;
  VirtualDeviceRunner& operator=(const VirtualDeviceRunner&) = delete;
  ~VirtualDeviceRunner() { stop(); }

  // configJson: {"devices": [...]}. False (with a reason) when the simulator
  // does not come up within the time-out.
  bool start(const std::string& configJson, std::string* error) {
    char path[] = "/tmp/vdev-config-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return fail(error, "cannot write the configuration");
    bool written = ::write(fd, configJson.data(), configJson.size()) == (ssize_t)configJson.size();
    ::close(fd);
    m_configPath = path;
    if (!written) return fail(error, "cannot write the configuration");

    int out[2];
    if (pipe(out) != 0) return fail(error, "pipe");
    std::string script = std::string(SOURCE_DIR) + "/tools/virtual-device/vdev.py";
    m_pid = fork();
    if (m_pid == 0) {
      // The simulator ends with the test, even when the test aborts.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      execlp("python3", "python3", script.c_str(), "--config", m_configPath.c_str(),
             (char*)nullptr);
      _exit(127);
    }
    ::close(out[1]);
    m_out = out[0];
    if (m_pid < 0) return fail(error, "fork");
    for (;;) {
      std::string line;
      if (!readLine(&line, 20000)) return fail(error, "no ready line: " + m_log);
      m_log += line + "\n";
      if (field(line, "event") == "\"ready\"") return true;
      if (field(line, "event") == "\"error\"") return fail(error, line);
      if (field(line, "event") == "\"control\"") m_controlPort = std::stoi(field(line, "port"));
      if (field(line, "event") == "\"link\"") {
        std::string serial = unquote(field(line, "serial"));
        if (field(line, "kind") == "\"tcp\"") m_tcp[serial] = std::stoi(field(line, "port"));
        if (field(line, "kind") == "\"serial\"") m_pty[serial] = unquote(field(line, "path"));
      }
    }
  }

  void stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
      m_pid = -1;
    }
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
    if (!m_configPath.empty()) unlink(m_configPath.c_str());
    m_configPath.clear();
  }

  // TCP port and pseudo-terminal path of a device's links (serial as "%08X").
  uint16_t tcpPort(const std::string& serial) const {
    auto it = m_tcp.find(serial);
    return it == m_tcp.end() ? 0 : (uint16_t)it->second;
  }
  std::string ptyPath(const std::string& serial) const {
    auto it = m_pty.find(serial);
    return it == m_pty.end() ? std::string() : it->second;
  }

  // Sends one JSON request to the control socket and returns the answer line
  // (empty when the exchange fails).
  std::string control(const std::string& request) const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)m_controlPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, (sockaddr*)&addr, sizeof addr) == 0) {
      std::string line = request + "\n";
      if (::send(s, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size()) {
        char c;
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && ::recv(s, &c, 1, 0) == 1 && c != '\n') answer += c;
      }
    }
    ::close(s);
    return answer;
  }

  // The raw JSON text of a top-level-or-nested "key": value in a line (the
  // first occurrence): a number, a quoted string, true/false/null.
  static std::string field(const std::string& line, const std::string& key) {
    std::string tag = "\"" + key + "\": ";
    size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    at += tag.size();
    size_t end = at;
    if (line[at] == '"') {
      end = at + 1;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      return line.substr(at, end + 1 - at);
    }
    while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']') end++;
    return line.substr(at, end - at);
  }

  static std::string unquote(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"') return text.substr(1, text.size() - 2);
    return text;
  }

  const std::string& startupLog() const { return m_log; }

 private:
  bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
  }

  bool readLine(std::string* line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        *line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return true;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return false;
      m_buffer.append(chunk, (size_t)n);
    }
  }

  pid_t m_pid = -1;
  int m_out = -1;
  int m_controlPort = 0;
  std::string m_configPath, m_buffer, m_log;
  std::map<std::string, int> m_tcp;
  std::map<std::string, std::string> m_pty;
};
