// update-server: a local update server for sites without internet access.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Diagnostics.h"
#include "Export.h"
#include "HttpServer.h"
#include "Protocol.h"
#include "ReplyCache.h"
#include "ServerDefaults.h"

namespace {

// The placeholders are positional, so the program name (argument 1) appears twice. The arguments
// in parse must follow this order: name, default port, max connections, header seconds, idle
// seconds, cache MiB.
const char USAGE[] =
    "Usage: %1$s [options] REPOSITORY\n"
    "       %1$s --export DIR [-a ADDR] [-p PORT] REPOSITORY\n"
    "\n"
    "Serves firmware from REPOSITORY to the Quorvelle updater over HTTP or HTTPS,\n"
    "so that sites without internet access can update and recover their devices.\n"
    "Point the updater at it with:  updater -u http://HOST:PORT/cgi/u ...\n"
    "(or just -u HOST:PORT; both the path /cgi/u and / are answered).\n"
    "\n"
    "Options:\n"
    "  -a, --address ADDR        listen address (default " UPDATE_SERVER_HOST ")\n"
    "  -p, --port PORT           listen port (default %2$d; 0 picks a free port)\n"
    "  -f, --fingerprints FILE   chip fingerprint map (default REPOSITORY/fingerprints.txt)\n"
    "  -k, --jwt-key-file FILE   HS256 key for device tokens, read from FILE\n"
    "      --jwt-key KEY         HS256 key given directly (visible to other users)\n"
    "      --jwt-lifetime SEC    token lifetime in seconds (default 31536000; 0: no expiry)\n"
    "      --tls-cert FILE       serve HTTPS with this PEM certificate (chain)...\n"
    "      --tls-key FILE        ...and this PEM private key\n"
    "      --max-connections N   connections served at once (default %3$u); more wait\n"
    "      --header-timeout SEC  time a client has to send a request (default %4$u)\n"
    "      --idle-timeout SEC    time a connection may pass without traffic (default %5$u)\n"
    "      --threads N           serving threads (default: one per processor)\n"
    "      --cache-dir DIR       where build replies are kept ready to send (default\n"
    "                            $CACHE_DIRECTORY, $TMPDIR or /tmp)\n"
    "      --cache-size MIB      room they may take there (default %6$u; 0: none)\n"
    "      --export DIR          write the replies as static files with an nginx\n"
    "                            configuration (listening on ADDR:PORT) and exit\n"
    "  -h, --help                this text\n"
    "      --version             the version\n"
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
    "are served as stored; changes to the repository are seen at once (replace\n"
    "files by renaming a finished copy over them). Device tokens are only issued\n"
    "when a key is given. Each request is logged on standard error. SIGTERM or\n"
    "Ctrl-C stops the server.\n";

// Starts at 256 so these codes cannot clash with the character codes getopt_long returns for short
// options.
enum LongOnly {
  OPT_JWT_KEY = 256,
  OPT_JWT_LIFETIME,
  OPT_TLS_CERT,
  OPT_TLS_KEY,
  OPT_MAX_CONNECTIONS,
  OPT_HEADER_TIMEOUT,
  OPT_IDLE_TIMEOUT,
  OPT_THREADS,
  OPT_CACHE_DIR,
  OPT_CACHE_SIZE,
  OPT_EXPORT,
  OPT_VERSION,
};

// Entries with a letter return that letter, so -p and --port reach the same case. The all-null
// entry ends the table.
const option LONG_OPTIONS[] = {
    {"address", required_argument, nullptr, 'a'},
    {"port", required_argument, nullptr, 'p'},
    {"fingerprints", required_argument, nullptr, 'f'},
    {"jwt-key-file", required_argument, nullptr, 'k'},
    {"jwt-key", required_argument, nullptr, OPT_JWT_KEY},
    {"jwt-lifetime", required_argument, nullptr, OPT_JWT_LIFETIME},
    {"tls-cert", required_argument, nullptr, OPT_TLS_CERT},
    {"tls-key", required_argument, nullptr, OPT_TLS_KEY},
    {"max-connections", required_argument, nullptr, OPT_MAX_CONNECTIONS},
    {"header-timeout", required_argument, nullptr, OPT_HEADER_TIMEOUT},
    {"idle-timeout", required_argument, nullptr, OPT_IDLE_TIMEOUT},
    {"threads", required_argument, nullptr, OPT_THREADS},
    {"cache-dir", required_argument, nullptr, OPT_CACHE_DIR},
    {"cache-size", required_argument, nullptr, OPT_CACHE_SIZE},
    {"export", required_argument, nullptr, OPT_EXPORT},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Values no option sets stay as given here. fingerprints and cache_dir are filled in only after
// parsing, when still empty.
struct Settings {
  std::string address = UPDATE_SERVER_HOST, fingerprints, repository, key, tls_cert, tls_key, export_dir, cache_dir;
  unsigned cache_mib = 256;
  long port = UPDATE_SERVER_PORT, lifetime = 31536000;
  bool have_key = false;
  HttpLimits limits;
};

// systemd names the service's cache directory (the first of a list); else the usual temporary one.
std::string default_cache_dir() {
  // The variable may hold several directories separated by colons, and only the first is kept:
  // "/var/cache/a:/var/cache/b" gives "/var/cache/a". An empty variable falls through to TMPDIR,
  // then /tmp.
  const char* systemd = std::getenv("CACHE_DIRECTORY");
  if (systemd && *systemd) return std::string(systemd).substr(0, std::string(systemd).find(':'));
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Fails only when the file cannot be opened or a read error sets badbit. Reaching end of file is
// not a failure, so an empty file yields empty text and true.
bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Accepts only a whole decimal number within [low, high]. errno catches long overflow, end == text
// catches "no digits" and *end catches trailing characters such as "80x". out is untouched on
// failure.
bool parse_long(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < low || v > high) return false;
  out = v;
  return true;
}

// The range check is done on the long before the cast, so a negative input such as "-1" is
// rejected instead of wrapping.
bool parse_unsigned(const char* text, long low, long high, unsigned& out) {
  long v = 0;
  if (!parse_long(text, low, high, v)) return false;
  out = unsigned(v);
  return true;
}

// Command-line errors exit with 2, which keeps them apart from runtime failures that return 1.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry %s --help\n", ProgramName().c_str(), what.c_str(), ProgramName().c_str());
  return 2;
}

// 0 when the command line is usable, else the exit status (-1: done, exit 0).
int parse(int argc, char** argv, Settings& s) {
  // opterr = 0 stops getopt printing its own messages so usage_error reports them. The leading ':'
  // in the option string makes a missing value return ':' rather than '?', which selects the
  // "needs a value" message.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":a:p:f:k:h", LONG_OPTIONS, nullptr)) != -1) {
    switch (c) {
      case 'h':
        // The current settings are printed, so options given before -h change the defaults shown.
        std::printf(USAGE, ProgramName().c_str(), UPDATE_SERVER_PORT, s.limits.max_connections,
                    s.limits.header_seconds, s.limits.idle_seconds, s.cache_mib);
        return -1;
      case OPT_VERSION:
        std::printf("%s %s\n", ProgramName().c_str(), UPDATE_SERVER_VERSION);
        return -1;
      case 'a': s.address = optarg; break;
      case 'p':
        if (!parse_long(optarg, 0, 65535, s.port)) return usage_error("port must be 0 to 65535");
        break;
      case 'f': s.fingerprints = optarg; break;
      case 'k':
        // Trailing newline and carriage return characters are stripped so a key file saved with a
        // final line ending still works. Any other whitespace stays part of the key.
        if (!read_file(optarg, s.key)) return usage_error(std::string("cannot read the key file ") + optarg);
        while (!s.key.empty() && (s.key.back() == '\n' || s.key.back() == '\r')) s.key.pop_back();
        s.have_key = true;
        break;
      // The last -k or --jwt-key wins. Both set have_key, so an empty key is rejected after
      // parsing.
      case OPT_JWT_KEY:
        s.key = optarg;
        s.have_key = true;
        break;
      case OPT_JWT_LIFETIME:
        // Zero is accepted; the help text gives it as "no expiry".
        if (!parse_long(optarg, 0, 100L * 365 * 86400, s.lifetime)) return usage_error("bad token lifetime");
        break;
      case OPT_TLS_CERT: s.tls_cert = optarg; break;
      case OPT_TLS_KEY: s.tls_key = optarg; break;
      case OPT_MAX_CONNECTIONS:
        if (!parse_unsigned(optarg, 1, 1000000, s.limits.max_connections))
          return usage_error("--max-connections must be 1 to 1000000");
        break;
      case OPT_HEADER_TIMEOUT:
        if (!parse_unsigned(optarg, 1, 3600, s.limits.header_seconds))
          return usage_error("--header-timeout must be 1 to 3600 seconds");
        break;
      case OPT_IDLE_TIMEOUT:
        if (!parse_unsigned(optarg, 1, 3600, s.limits.idle_seconds))
          return usage_error("--idle-timeout must be 1 to 3600 seconds");
        break;
      case OPT_THREADS:
        if (!parse_unsigned(optarg, 1, 256, s.limits.threads)) return usage_error("--threads must be 1 to 256");
        break;
      case OPT_CACHE_DIR: s.cache_dir = optarg; break;
      case OPT_CACHE_SIZE:
        // 1 << 20 is 1048576 MiB, the limit named in the message. main widens cache_mib to 64 bits
        // before shifting it into bytes.
        if (!parse_unsigned(optarg, 0, 1 << 20, s.cache_mib)) return usage_error("--cache-size must be 0 to 1048576 MiB");
        break;
      case OPT_EXPORT: s.export_dir = optarg; break;
      // argv[optind - 1] is reported as the argument that caused the error.
      case ':': return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
      default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // getopt_long leaves the non-option arguments from optind on. The first is the repository and a
  // second one is refused.
  for (int i = optind; i < argc; ++i) {
    if (!s.repository.empty()) return usage_error("only one repository may be given");
    s.repository = argv[i];
  }
  if (s.repository.empty()) return usage_error("no repository given");
  // Checked after all options, so both an empty --jwt-key and a key file holding only line endings
  // fail here.
  if (s.have_key && s.key.empty()) return usage_error("the token key is empty");
  // Certificate and key must be given together; one alone is an error rather than plain HTTP.
  if (s.tls_cert.empty() != s.tls_key.empty()) return usage_error("HTTPS needs both --tls-cert and --tls-key");
  std::error_code ec;
  // The error_code overload does not throw, so a missing path or an unreadable one also counts as
  // "not a directory".
  if (!std::filesystem::is_directory(s.repository, ec)) return usage_error("the repository is not a directory");
  // This default depends on the repository, so it is set only once that is known.
  if (s.fingerprints.empty()) s.fingerprints = s.repository + "/fingerprints.txt";
  if (s.cache_dir.empty()) s.cache_dir = default_cache_dir();
  return 0;
}

// Room for the connection limit, within what the system allows the process.
void raise_file_limit(unsigned connections) {
  // Wants the connection limit plus 64 descriptors, e.g. 1000 connections want 1064. Only the soft
  // limit is raised, capped at the hard limit. setrlimit's result is not checked; the second
  // getrlimit shows what took effect, and a shortfall only warns.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t wanted = rlim_t(connections) + 64;
  if (r.rlim_cur >= wanted) return;
  // An unlimited hard limit allows exactly the wanted value.
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, r.rlim_max);
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < wanted)
    Warn("the system allows " + std::to_string(r.rlim_cur) + " open files: fewer than " +
         std::to_string(connections) + " connections can be served at once");
}

// Returns 2 for unreadable TLS files, 1 when the server cannot start and 0 after a stop signal.
int serve(const Settings& s, Protocol& protocol) {
  TlsCredentials tls;
  if (!s.tls_cert.empty()) {
    if (!read_file(s.tls_cert, tls.certificate)) return usage_error("cannot read the certificate " + s.tls_cert);
    if (!read_file(s.tls_key, tls.key)) return usage_error("cannot read the private key " + s.tls_key);
  }
  // Signals are taken by this thread, which stops the server; the serving threads never see them.
  sigset_t stop_signals;
  // The mask must be set before HttpServer creates its threads, since threads inherit it.
  // Otherwise a serving thread could take SIGINT and sigwait below would never return.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  raise_file_limit(s.limits.max_connections);

  // protocol is captured by reference; it outlives server because main keeps it until serve
  // returns.
  HttpServer server([&](const std::multimap<std::string, std::string>& query) { return protocol.Answer(query); },
                    s.limits, stderr);
  std::string why;
  // Port 0 lets the system choose; server.Port() below prints the port actually bound.
  if (!server.Start(s.address, unsigned(s.port), s.tls_cert.empty() ? nullptr : &tls, why)) {
    Warn(why);
    return 1;
  }
  const bool v6 = s.address.find(':') != std::string::npos;
  std::printf("%s: serving %s on %s://%s%s%s:%u%s\n", ProgramName().c_str(), s.repository.c_str(),
              s.tls_cert.empty() ? "http" : "https", v6 ? "[" : "", s.address.c_str(), v6 ? "]" : "", server.Port(),
              UPDATE_SERVER_PATH);
  // When stdout is a pipe it is fully buffered; flushing lets a process waiting for this line read
  // the port at once.
  std::fflush(stdout);

  int signal_number = 0;
  // Blocks until SIGINT or SIGTERM. The signal number is not used; either one stops the server.
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  Warn("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Set first, because usage_error and the help text print ProgramName.
  SetProgramName(argv[0]);
  Settings s;
  const int parsed = parse(argc, argv, s);
  // parse gives -1 after --help or --version, which maps to exit 0; positive values are exit
  // statuses.
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

  // The repository is fully read before either mode runs. Files larger than a reply may carry are
  // skipped.
  Repository repo(s.repository, s.fingerprints, Protocol::MaxBirdFileBytes());
  repo.Open();
  // Without a key the signer is null and Protocol gets none, so no device tokens are issued.
  auto signer = s.have_key ? std::make_unique<JwtSigner>(s.key, s.lifetime) : nullptr;

  // Export mode writes the replies and a configuration, then exits without creating a cache or a
  // server.
  if (!s.export_dir.empty()) {
    Protocol protocol(repo, std::move(signer));
    const bool v6 = s.address.find(':') != std::string::npos;
    // The port is written as given, so 0 stays 0 in the exported configuration.
    const std::string listen = (v6 ? "[" + s.address + "]" : s.address) + ":" + std::to_string(s.port);
    std::string summary, why;
    if (!ExportRepository(repo, protocol, {s.export_dir, listen}, summary, why)) {
      Warn(why);
      return 1;
    }
    std::printf("%s: exported %s\n", ProgramName().c_str(), summary.c_str());
    return 0;
  }
  // The widened shift gives bytes: 256 MiB becomes 268435456.
  ReplyCache cache(s.cache_dir, uint64_t(s.cache_mib) << 20);
  std::string why;
  // An unusable cache only warns and serving continues. With a size of 0 the cache is not checked.
  if (s.cache_mib > 0 && !cache.Usable(why)) Warn("build replies are encoded as they are sent: " + why);
  // Protocol is given the address of cache, which lives in this frame until serve returns.
  Protocol protocol(repo, std::move(signer), &cache);
  return serve(s, protocol);
}
