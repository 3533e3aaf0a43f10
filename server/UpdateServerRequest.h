#pragma once
// Client of the update server: plain-text replies to HTTP GET query strings.
// Every operation returns false after one debug line on any failure and
// never throws. An empty URL means the default server.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "HTTPRequest.h"
#include "ServerDefaults.h"

class UpdateServerRequest {
 public:
  static constexpr const char* DEFAULT_URL = UPDATE_SERVER_HTTP_URL;

  using BuildList = std::map<std::string, std::string>;  // build text -> version text
  using BuildVersion = std::pair<std::string, std::string>;

  static bool ping(const std::string& url = DEFAULT_URL);
  // The build this device should run and the firmware name GetBuild wants.
  static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                         const std::string& url = DEFAULT_URL);
  // The BIRD file of one build, base64-encoded.
  static bool GetBuild(uint32_t serial, const std::string& firmware, const std::string& build, std::string& body,
                       const std::string& url = DEFAULT_URL, bool no_cal = false);
  static bool GetBuildList(uint32_t serial, BuildList& builds, const std::string& url = DEFAULT_URL);
  // Device serial number and recovery build that belong to a chip fingerprint.
  static bool GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build,
                              const std::string& url = DEFAULT_URL);
  // The token whole, of any length and with any number of dots beyond two.
  static bool GetDeviceJWT(uint32_t serial, std::string& token, const std::string& url = DEFAULT_URL);

  // Why the last request made on this thread did not reach an answer (the
  // transport's error: refused, timed out, too slow, ...); empty when the
  // server answered, whatever it answered.
  static std::string LastFailure();
  // What the last request made on this thread ran into, sorted for the user:
  // the transport's failure, or an answer that no update server gives (a
  // status other than 200, or a ping not answered "ok":
  // HTTPFailure::NotUpdateServer with the status). cause None otherwise.
  static HTTPProblem LastProblem();

  // Newest version first; entries whose version is malformed go last, in build order.
  static std::vector<BuildVersion> SortBuildsByVersion(const BuildList& builds);
  // "1.2.3" -> {"1","2","3"}; anything not of three parts gives an empty list.
  static std::vector<std::string> SplitQuorvelleVersion(const std::string& text);
  // True when a's version is newer than b's; false when either is malformed.
  static bool _sortVersion(const BuildVersion& a, const BuildVersion& b);

  // See Base64.h: new[]-allocated results owned by the caller.
  static unsigned char* base64_decode(const char* text, size_t length, size_t* decoded_length);
  static char* base64_encode(const unsigned char* bytes, size_t length, size_t* encoded_length);

  // Reply parsers, given the body of a 200 reply; exposed for tests and fuzzing.
  static std::vector<std::string> SplitLines(const std::string& body);
  static bool ParseQueryBuild(const std::string& body, std::string& build, std::string& firmware);
  static bool ParseGetBuild(const std::string& body, std::string& out);
  static bool ParseBuildList(const std::string& body, BuildList& builds);
  static bool ParseRecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build);
  static bool ParseDeviceJWT(const std::string& body, std::string& token);
};
