// Update server figures on loopback, with wrk as the load:
//  - requests per second and 99th-percentile latency of op=qu, op=builds and
//    op=bird (a 1 MiB build) at 1, 8 and 64 concurrent connections, against
//    update-server and, in the same run, against nginx serving the tree that
//    update-server --export wrote from the same repository;
//  - op=bird at 64 connections once more with replies encoded while sent
//    (--cache-size 0);
//  - op=qu at 8 connections while 100 slow clients trickle their headers;
//  - each server process's peak memory (VmHWM).
// Every run is bounded in time (wrk -d, default 2 s; first argument: seconds).
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Names both the serial-number directory created in the repository and the sn= value in every
// query, so the server and the exported tree find the same build.
const char kSerial[] = "40F5849A";
const char kBuild[] = "2000";

// Set by main before any Server is built; Server and main prepend it to the tool paths.
std::string g_bin;  // the build directory

// Drops two path components from the running executable, for example
// /x/build/bench/bench_update_server gives /x/build/bench and then /x/build. When readlink fails
// the path is empty, and rfind's npos keeps it empty.
std::string build_dir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? size_t(n) : 0);
  path = path.substr(0, path.rfind('/'));  // .../bench
  return path.substr(0, path.rfind('/'));
}

// Looks only in these four fixed directories, not in PATH. An empty result means no executable
// copy was found, which main checks for nginx and wrk.
std::string which(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

// Starts a program; its standard output on `out` (a pipe) when asked.
pid_t spawn(const std::vector<std::string>& args, int* out = nullptr, const std::string& err_file = "/dev/null") {
  // Returns -1 when the pipe cannot be made; a failed fork also returns its -1, which stop
  // ignores.
  int pipe_fds[2] = {-1, -1};
  if (out && pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child gets SIGTERM if the benchmark dies, so no server or load process outlives it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (out) dup2(pipe_fds[1], 1);
    // stderr goes to err_file, /dev/null by default. Exit status 127 marks a failed open or exec.
    if (!freopen(err_file.c_str(), "w", stderr)) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv takes argv[0] as a path and does no search, which is why callers pass full paths from
    // which() or g_bin.
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (out) {
    // The parent drops its write end, so the reader sees end of file once the child exits.
    close(pipe_fds[1]);
    *out = pipe_fds[0];
  }
  return pid;
}

// Output of a program run to its end (bounded by `seconds`).
std::string capture(const std::vector<std::string>& args, int seconds) {
  int out = -1;
  const pid_t pid = spawn(args, &out);
  std::string text;
  char buffer[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The deadline is checked only after a chunk arrives. SIGKILL closes the child's end, so the
  // next read returns 0 and the loop ends. waitpid then reaps the child.
  for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, size_t(n));
    if (std::chrono::steady_clock::now() > end) kill(pid, SIGKILL);
  }
  close(out);
  waitpid(pid, nullptr, 0);
  return text;
}

void stop(pid_t pid) {
  // Guards against kill(-1, ...), which would signal every process the user may signal, when a
  // spawn failed.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Binding to port 0 lets the kernel pick a free loopback port. The number is read back and the
// socket closed, so the port can go to the export run and to nginx.
unsigned free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

int connect_to(unsigned port) {
  // SOCK_CLOEXEC keeps these client sockets out of processes started later by spawn.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_for_port(unsigned port) {
  // Up to 200 attempts 50 ms apart, so about 10 s before giving up.
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(50000);
  }
  return false;
}

// An update-server on a free port; its port is read from its first line.
struct Server {
  pid_t pid = -1;
  // Zero means no port was read from the server's first line, and main treats that as a failed
  // start.
  unsigned port = 0;
  Server(const std::string& repo, const std::vector<std::string>& options, const std::string& log) {
    // "-p 0" lets the server choose its own port, which it is expected to report on its first line
    // of output.
    std::vector<std::string> args = {g_bin + "/tools/update-server/update-server", "-p", "0"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(repo);
    int out = -1;
    pid = spawn(args, &out, log);
    char line[512] = {};
    FILE* f = fdopen(out, "r");
    // fgets blocks until the server prints a line or closes its output.
    if (f && std::fgets(line, sizeof line, f)) {
      const char* at = std::strstr(line, "127.0.0.1:");
      if (at) port = unsigned(std::atoi(at + 10));
    }
    if (f) std::fclose(f);
  }
  // Stops the process when the object leaves scope; in main that happens at its end, after the
  // memory readings.
  ~Server() { stop(pid); }
};

// VmHWM is reported in kB, so "VmHWM:   65536 kB" gives 64.0 MiB. Gives 0 when the line or the
// process is gone, so it must run while the server is alive.
double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct Load {
  double per_second = 0;
  double p99_ms = 0;
  long failed = 0;  // non-2xx replies and socket errors
};

// Converts wrk's latency units: 850us gives 0.85 and 1.2s gives 1200. "ms" and any other unit pass
// through unchanged.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return value;
}

Load wrk(unsigned port, const std::string& query, int connections, int seconds) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u?" + query;
  // wrk needs at least as many connections as threads, so a single connection gets one thread.
  const int threads = connections < 2 ? 1 : 2;
  const std::string text = capture({which("wrk"), "-t", std::to_string(threads), "-c", std::to_string(connections),
                                    "-d", std::to_string(seconds) + "s", "--timeout", "5s", "--latency", url},
                                   seconds + 20);
  Load l;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.per_second = std::stod(m[1]);
  // The leading newline and indentation pick the 99% row of the --latency distribution rather than
  // another "99" in the text.
  if (std::regex_search(text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m))"))) l.p99_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) l.failed += std::stol(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    l.failed += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  // A zero rate means the output did not parse, so the raw text is shown to explain the zero row.
  if (l.per_second == 0) std::fprintf(stderr, "wrk gave no figures:\n%s\n", text.c_str());
  return l;
}

// Clients that send a request line and then a header line every second, and never finish.
class Tricklers {
 public:
  // Each client sends a request line and one header but never the empty line that ends a request.
  // Only sockets that connected and sent are kept, so count() may be below the number asked for.
  Tricklers(unsigned port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(port);
      const char head[] = "GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (fd >= 0 && send(fd, head, sizeof head - 1, MSG_NOSIGNAL) > 0) fds_.push_back(fd);
    }
    // About once a second, every client gets a new numbered header. The wait is ten 100 ms sleeps,
    // each checking stop_, so shutdown waits at most about 100 ms.
    thread_ = std::thread([this] {
      for (int line = 0; !stop_; ++line) {
        const std::string h = "X-Slow-" + std::to_string(line) + ": 1\r\n";
        // MSG_DONTWAIT keeps one full send buffer from stalling the other clients. MSG_NOSIGNAL
        // turns a closed peer into an error instead of SIGPIPE.
        for (int fd : fds_) send(fd, h.data(), h.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !stop_; ++i) usleep(100000);
      }
    });
  }
  ~Tricklers() {
    // The thread is stopped and joined before the sockets close, because it reads fds_ while it
    // runs.
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Any op other than qu or builds yields the bird query, which names the build written as
// 2000.bird.
std::string query_for(const std::string& op) {
  if (op == "qu") return std::string("op=qu&sn=") + kSerial + "&";
  if (op == "builds") return std::string("op=builds&sn=") + kSerial + "&";
  return std::string("bld=") + kBuild + "&fw=QV-HUB&no_cal=false&op=bird&sn=" + kSerial + "&";
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument becomes 1 s.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  g_bin = build_dir();
  const std::string nginx = which("nginx"), load = which("wrk");
  if (nginx.empty() || load.empty()) {
    std::fprintf(stderr, "needs nginx and wrk (scripts/install-deps.sh installs them)\n");
    return 1;
  }
  char dir_template[] = "/tmp/bench-update-server-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  // mkdtemp creates the directory with mode 0700.
  chmod(dir.c_str(), 0755);  // nginx's workers run as an unprivileged user
  const std::string repo = dir + "/repo", exported = dir + "/export", prefix = dir + "/nginx";
  std::system(("mkdir -p " + repo + "/" + kSerial + " " + prefix).c_str());
  // Writes a build with a 1024k random firmware image under the serial's directory, named after
  // kBuild.
  capture({g_bin + "/tools/birdtool/birdtool", "-o", repo + "/" + kSerial + "/2000.bird", "--serial", kSerial,
           "--model", "QV-HUB", "--build", kBuild, "--version", "2.0.0", "--firmware", "0x4000:random:1024k"},
          60);
  const unsigned nginx_port = free_port();
  // The export run gets nginx_port, which main later waits on as nginx's listening port.
  capture({g_bin + "/tools/update-server/update-server", "--export", exported, "-p", std::to_string(nginx_port), repo},
          60);
  {
    std::ofstream conf(prefix + "/nginx.conf");
    // "daemon off" keeps nginx in the foreground, so the pid from spawn is its master and stop()
    // ends it. The temp paths keep nginx's files inside the prefix.
    conf << "worker_processes auto;\ndaemon off;\npid " << prefix << "/nginx.pid;\nerror_log " << prefix
         << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << kind << "_temp_path " << prefix << "/" << kind << ";\n";
    conf << "  include " << exported << "/nginx.conf;\n}\n";
  }
  const pid_t nginx_pid =
      spawn({nginx, "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"}, nullptr);
  Server server(repo, {}, dir + "/server.log");
  Server streaming(repo, {"--cache-size", "0"}, dir + "/streaming.log");
  // The directory is kept on this path so its logs can be read.
  if (!server.port || !streaming.port || !wait_for_port(nginx_port)) {
    std::fprintf(stderr, "a server did not start (see %s)\n", dir.c_str());
    stop(nginx_pid);
    return 1;
  }

  std::printf("update-server beside nginx serving the exported tree, loopback, wrk for %d s per run\n", seconds);
  std::printf("%-8s %5s  %14s %9s  %14s %9s  %7s  %s\n", "op", "conns", "server req/s", "p99 ms", "nginx req/s",
              "p99 ms", "ratio", "failed (server/nginx)");
  double bird64_ratio = 0;
  for (const char* op : {"qu", "builds", "bird"})
    for (int connections : {1, 8, 64}) {
      const Load s = wrk(server.port, query_for(op), connections, seconds);
      const Load n = wrk(nginx_port, query_for(op), connections, seconds);
      // A ratio of 0 stands for "nginx gave no figures" rather than a division by zero.
      const double ratio = n.per_second > 0 ? s.per_second / n.per_second : 0;
      if (std::strcmp(op, "bird") == 0 && connections == 64) bird64_ratio = ratio;
      std::printf("%-8s %5d  %14.0f %9.2f  %14.0f %9.2f  %7.2f  %ld/%ld\n", op, connections, s.per_second, s.p99_ms,
                  n.per_second, n.p99_ms, ratio, s.failed, n.failed);
      // Flushed per row so results appear while the remaining runs go on.
      std::fflush(stdout);
    }
  const Load encoded = wrk(streaming.port, query_for("bird"), 64, seconds);
  std::printf("bird, replies encoded while sent (--cache-size 0), 64 conns: %.0f req/s, p99 %.2f ms, %ld failed\n",
              encoded.per_second, encoded.p99_ms, encoded.failed);
  {
    // The clients live only for this block; their destructor ends them before the memory figures
    // are read.
    Tricklers slow(server.port, 100);
    const Load q = wrk(server.port, query_for("qu"), 8, seconds);
    std::printf("qu, 8 conns, beside %zu slow clients trickling headers: %.0f req/s, p99 %.2f ms, %ld failed\n",
                slow.count(), q.per_second, q.p99_ms, q.failed);
  }
  // Both servers are still running here, so VmHWM can still be read from /proc.
  std::printf("server peak memory (VmHWM): %.1f MiB; with replies encoded while sent: %.1f MiB "
              "(goal: under 64 MiB with 64 concurrent 1 MiB downloads)\n",
              peak_mib(server.pid), peak_mib(streaming.pid));
  std::printf("op=bird at 64 connections: %.2f of nginx (goal: at least 0.5)\n", bird64_ratio);

  stop(nginx_pid);
  // Removes the repository, the export and the logs.
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
