/*
 * Builds the one-line remedies shown after an error. The device, file and port hints are fixed
 * text around the serial, path or port given, and serials print as eight upper-case hex digits
 * that match what -d takes. ServerProblem picks a remedy from the HTTPProblem cause, using the
 * host and port cut out of the -u text; StoreProblem picks one from an errno value. Both return an
 * empty text when they have no remedy. Reported finds an error line by how it starts.
 */
#include "FailureHints.h"

#include <cerrno>
#include <cstdio>

#include "aHints.h"

namespace FailureHints {

namespace {
// 0x1A2B gives "00001A2B"; 16 bytes hold any 32-bit value with its terminator.
std::string _hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// "host:port" of a URL as -u takes it: with or without scheme and path.
std::string _host_port(const std::string& url) {
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  return at == std::string::npos ? rest : rest.substr(at + 1);
}

// The host name alone, without port or IPv6 brackets.
std::string _host(const std::string& url) {
  const std::string host_port = _host_port(url);
  // "[::1]:8080" gives "::1"; "host:8443" gives "host", and a name without ":" comes back whole
  // because rfind's npos keeps the full length.
  if (!host_port.empty() && host_port[0] == '[') return host_port.substr(1, host_port.find(']') - 1);
  return host_port.substr(0, host_port.rfind(':'));
}

// An empty detail adds nothing, so the sentence reads on without empty brackets.
std::string _in_brackets(const std::string& detail) { return detail.empty() ? "" : " (" + detail + ")"; }

// The remedy shared by every store failure except the permission ones.
const char* const OTHER_STORE = "choose another base directory with -i <directory>";

}  // namespace

std::string DeviceNotFound(uint32_t serial) {
  return "Device " + _hex(serial) +
         " was not found: check its cable and power; updater -D lists the devices that can be reached";
}

std::string DeviceInUse(uint32_t serial) {
  return "Device " + _hex(serial) +
         " is there but in use: close the other program that has it open (another updater or Telmorix "
         "application), then try again";
}

std::string NoStoredBuild(uint32_t serial) {
  return "No build of this device is stored: download the latest and update with updater -G -U -d " + _hex(serial);
}

std::string BuildNotStored(uint32_t serial, uint32_t build) {
  return "Build " + std::to_string(build) + " is not stored: download it and update with updater -G -U -d " +
         _hex(serial) + " -b " + std::to_string(build);
}

std::string NoSuchFile(const std::string& path) {
  return "No such file: " + path + "; give the path of a BIRD firmware file with -f";
}

std::string NotFirmware(const std::string& path) {
  return path + " is not a BIRD firmware file; use a file that updater -G stored or that Telmorix sent";
}

std::string NoSuchPort(const std::string& port) {
  return "No such serial port: " + port +
         "; give the port the device is on with -s (ls /dev/serial/by-id lists the connected ones)";
}

std::string LeftInLoader(uint32_t serial) {
  return "The device waits in its loader: run updater -U -d " + _hex(serial) + " again to finish the update";
}

std::string ServerProblem(const std::string& url, const HTTPProblem& problem) {
  // Computed once for the cases that show host and port; the name resolution and certificate name
  // cases use _host instead, since they concern the name alone.
  const std::string at = _host_port(url);
  switch (problem.cause) {
    case HTTPFailure::Refused:
      return "Nothing accepts connections at " + at +
             " (connection refused): is the update server running there? If it runs elsewhere, give its address "
             "with -u HOST:PORT";
    case HTTPFailure::Unreachable:
      return at + " cannot be reached from this machine" + _in_brackets(problem.detail) +
             ": check the network connection, or choose another update server with -u HOST:PORT";
    case HTTPFailure::NameNotResolved:
      return "The host name " + _host(url) +
             " could not be resolved: check its spelling in -u and the network's name service (DNS)";
    case HTTPFailure::CertificateUntrusted:
      return "The update server's certificate is not trusted" + _in_brackets(problem.detail) +
             ": if the site has its own certificate authority, name its certificate with "
             "SSL_CERT_FILE=/path/to/ca.pem";
    case HTTPFailure::CertificateName:
      return "The update server's certificate is not made out to " + _host(url) +
             ": give the server by a name its certificate carries with -u";
    // SecureConnection and NoAnswer suggest opposite schemes, the first toward plain HTTP and the
    // second toward HTTPS.
    case HTTPFailure::SecureConnection:
      return "No secure connection could be made with " + at +
             ": if it serves plain HTTP, give it as http://" + at + " or use --http";
    case HTTPFailure::NoAnswer:
      return at + " closed the connection without an HTTP answer: if it serves HTTPS, give it as https://" + at +
             " or use --https";
    case HTTPFailure::TimedOut:
      return at + " did not answer in time: check the network connection, and that -u names a running update server";
    case HTTPFailure::TooSlow:
      return "The update server sent its reply too slowly: try again later, or choose another update server with "
             "-u HOST:PORT";
    case HTTPFailure::TooLarge:
      return "The reply from " + at + " was larger than any firmware: check that -u names the update server";
    case HTTPFailure::NotUpdateServer:
      // The status is shown as received, so the user can see what kind of answer came back.
      return at + " answered, but not as an update server (HTTP status " + std::to_string(problem.status) +
             "): check the address and path given with -u";
    // No remedy is known for these, so the empty text after the switch is returned.
    case HTTPFailure::None:
    case HTTPFailure::Other:
      break;
  }
  return std::string();
}

std::string StoreProblem(const std::string& path, int error_number) {
  // Any errno the switch does not name gives an empty text.
  switch (error_number) {
    case ENOSPC:
      return "The disk holding " + path + " is full: free some space, or " + OTHER_STORE;
    case EDQUOT:
      return "Your disk quota for " + path + " is used up: free some space, or " + OTHER_STORE;
    case EIO:
      return "The disk holding " + path + " reported an input/output error and may be failing (see dmesg): " +
             OTHER_STORE;
    case EROFS:
      return path + " is on a read-only file system: " + OTHER_STORE;
    case EACCES:
    case EPERM:
      // Permission failures use the hint from aHints.h instead of OTHER_STORE.
      return aHINT_STORE;
    default:
      return std::string();
  }
}

// Matches by prefix: a line shorter than start never matches, an empty start matches any line, and
// an empty list gives false.
bool Reported(const std::vector<std::string>& errors, const char* start) {
  const std::string prefix = start;
  for (const std::string& line : errors)
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

}  // namespace FailureHints
