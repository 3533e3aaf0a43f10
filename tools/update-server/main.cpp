// update-server: a local update server for sites without internet access.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Protocol.h"
#include "ServerDefaults.h"

namespace {

const char USAGE[] =
    "Usage: update-server [options] REPOSITORY\n"
    "\n"
    "Serves firmware from REPOSITORY to the Quorvelle updater over HTTP, so that\n"
    "sites without internet access can update and recover their devices.\n"
    "Point the updater at it with:  updater -u http://HOST:PORT/cgi/u ...\n"
    "(or just -u HOST:PORT; both the path /cgi/u and / are answered).\n"
    "\n"
    "Options:\n"
    "  -a, --address ADDR      listen address (default " UPDATE_SERVER_HOST ")\n"
    "  -p, --port PORT         listen port (default %d; 0 picks a free port)\n"
    "  -f, --fingerprints FILE chip fingerprint map (default REPOSITORY/fingerprints.txt)\n"
    "  -k, --jwt-key-file FILE HS256 key for device tokens, read from FILE\n"
    "      --jwt-key KEY       HS256 key given directly (visible to other users)\n"
    "      --jwt-lifetime SEC  token lifetime in seconds (default 31536000; 0: no expiry)\n"
    "  -h, --help              this text\n"
    "\n"
    "Repository layout:\n"
    "  REPOSITORY/40F5849A/*.bird  builds of the device with serial number 40F5849A;\n"
    "                              build number, version and model are read from\n"
    "                              each file's descriptor, the file name is free\n"
    "  REPOSITORY/BFFECCEB/*.bird  default recovery images (the folder may also be\n"
    "                              called \"default\")\n"
    "  fingerprints.txt            one chip per line: four fingerprint words, the\n"
    "                              device serial number (all hexadecimal) and\n"
    "                              optionally the recovery build (decimal; default\n"
    "                              the device's newest build); '#' starts a comment\n"
    "      0A1B2C3D 00000001 00000002 00000003  40F5849A  1234\n"
    "\n"
    "The newest build of a device is the one with the highest version. BIRD files\n"
    "are served as stored. Device tokens are only issued when a key is given.\n"
    "Each request is logged on standard error. Stop the server with Ctrl-C.\n";

bool read_key_file(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return true;
}

bool parse_long(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < low || v > high) return false;
  out = v;
  return true;
}

int usage_error(const char* what) {
  std::fprintf(stderr, "update-server: %s\nTry update-server --help\n", what);
  return 2;
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string query;
  for (const auto& kv : req.params) query += (query.empty() ? "" : " ") + kv.first + "=" + kv.second;
  std::fprintf(stderr, "%s %s GET %s [%s] -> %d (%zu bytes)\n", stamp, req.remote_addr.c_str(), req.path.c_str(),
               query.c_str(), res.status, res.body.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = UPDATE_SERVER_HOST, fingerprints, repository, key;
  long port = UPDATE_SERVER_PORT, lifetime = 31536000;
  bool have_key = false;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      std::printf(USAGE, UPDATE_SERVER_PORT);
      return 0;
    } else if ((a == "-a" || a == "--address") && more) {
      address = argv[++i];
    } else if ((a == "-p" || a == "--port") && more) {
      if (!parse_long(argv[++i], 0, 65535, port)) return usage_error("port must be 0 to 65535");
    } else if ((a == "-f" || a == "--fingerprints") && more) {
      fingerprints = argv[++i];
    } else if ((a == "-k" || a == "--jwt-key-file") && more) {
      if (!read_key_file(argv[++i], key)) return usage_error("cannot read the key file");
      have_key = true;
    } else if (a == "--jwt-key" && more) {
      key = argv[++i];
      have_key = true;
    } else if (a == "--jwt-lifetime" && more) {
      if (!parse_long(argv[++i], 0, 100L * 365 * 86400, lifetime)) return usage_error("bad token lifetime");
    } else if (!a.empty() && a[0] == '-') {
      return usage_error(("unknown or incomplete option " + a).c_str());
    } else if (repository.empty()) {
      repository = a;
    } else {
      return usage_error("only one repository may be given");
    }
  }
  if (repository.empty()) return usage_error("no repository given");
  if (have_key && key.empty()) return usage_error("the token key is empty");
  std::error_code ec;
  if (!std::filesystem::is_directory(repository, ec)) return usage_error("the repository is not a directory");
  if (fingerprints.empty()) fingerprints = repository + "/fingerprints.txt";
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

  Repository repo(repository, fingerprints);
  Protocol protocol(repo, have_key ? std::make_unique<JwtSigner>(key, lifetime) : nullptr);

  // Signals are taken by one thread that stops the server cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    const Reply reply = protocol.Answer(req.params);
    res.status = reply.status;
    res.set_content(reply.body, "text/plain");
  };
  server.Get(UPDATE_SERVER_PATH, handler);
  server.Get("/", handler);
  server.set_logger(log_request);

  int bound = -1;
  if (port == 0)
    bound = server.bind_to_any_port(address.c_str());
  else if (server.bind_to_port(address.c_str(), (int)port))
    bound = (int)port;
  if (bound <= 0) {
    std::fprintf(stderr, "update-server: cannot listen on %s port %ld\n", address.c_str(), port);
    return 1;
  }
  std::printf("update-server: serving %s on http://%s:%d%s\n", repository.c_str(), address.c_str(), bound,
              UPDATE_SERVER_PATH);
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  const bool ok = server.listen_after_bind();
  if (!ok) {  // the server ended on its own: release the signal thread
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  std::fprintf(stderr, "update-server: stopped\n");
  return ok ? 0 : 1;
}
