/*
 * Builds the query string for each update-server operation, sends it through _fetch, and passes
 * the body of a 200 reply to _ok_lines and then to one _read_* helper, so each request and its
 * Parse* counterpart share the same parsing. _fetch and ping record the outcome in two
 * thread_local values that LastFailure and LastProblem return; _fetch resets them at the start of
 * each request, so they describe only that thread's latest request. Replies are plain-text lines
 * whose first line must begin with "ok", and the helpers read the later lines by position. Version
 * sorting and the base64 wrappers work without any network access.
 */
#include "UpdateServerRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Base64.h"
#include "HTTPRequest.h"
#include "Log.h"

namespace {

using Params = std::map<std::string, std::string>;

// An empty url selects DEFAULT_URL, so callers passing "" reach the default server.
std::string _url_or_default(const std::string& url) {
  return url.empty() ? std::string(UpdateServerRequest::DEFAULT_URL) : url;
}

// Eight uppercase hex digits, zero-padded: serial 0x1A2B gives "00001A2B"; the 16-byte buffer
// holds the digits and the terminator.
std::string _serial_text(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// Splits at any one of the delimiter characters and keeps empty fields: "a;;b" gives {"a","","b"}
// and "" gives {""}. Because at least one field is always returned, callers may read fields[0]
// without checking.
std::vector<std::string> _split(const std::string& text, const char* delimiters) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(delimiters, start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Outcome of the latest _fetch on this thread, read back by LastFailure and LastProblem; requests
// on other threads never overwrite it.
thread_local std::string t_last_failure;
thread_local HTTPProblem t_last_problem;

// Performs the request; false (after one debug line) on a transport failure or
// a status other than 200.
bool _fetch(const char* name, const std::string& url, const Params& params, HTTPResponse& out) {
  // Both are reset before the request, so a success leaves no trace of an earlier failure.
  t_last_failure.clear();
  t_last_problem = HTTPProblem();
  try {
    out = HTTPRequest::GET(_url_or_default(url), params);
  } catch (const HTTPError& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    t_last_failure = e.what();
    t_last_problem = e.problem();
    return false;
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    t_last_failure = e.what();
    t_last_problem.cause = HTTPFailure::Other;
    return false;
  }
  // A non-200 answer leaves t_last_failure empty, because the server did answer, and records the
  // status under NotUpdateServer.
  if (out.get_status() != 200) {
    t_last_problem.cause = HTTPFailure::NotUpdateServer;
    t_last_problem.status = out.get_status();
    // ping logs under an uppercase tag; every other operation logs under its own name.
    if (std::string(name) == "ping")
      Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", (int)out.get_status(), out.get_response().c_str());
    else
      Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, (int)out.get_status(), out.get_response().c_str());
    return false;
  }
  return true;
}

// Splits a 200 reply into lines and checks that the first one begins with "ok".
bool _ok_lines(const char* name, const std::string& body, const std::string& request,
               std::vector<std::string>& lines) {
  // SplitLines has already dropped blank lines, so lines[0] is the first non-empty line. compare
  // reads at most two characters, so "o" fails and "okay" passes.
  lines = UpdateServerRequest::SplitLines(body);
  if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, request.c_str());
    return false;
  }
  return true;
}

// Each output is assigned only when its line exists; a reply of just "ok" succeeds and leaves
// build and firmware as the caller had them.
bool _read_query_build(const std::vector<std::string>& lines, std::string& build, std::string& firmware) {
  if (lines.size() > 1) build = lines[1];
  if (lines.size() > 2) firmware = lines[2];
  return true;
}

bool _read_get_build(const std::vector<std::string>& lines, std::string& out) {
  if (lines.size() > 1) out = lines[1];
  return true;
}

// Each line after the first reads "build;version"; lines shorter than three characters are
// skipped, and fields after the second are ignored.
bool _read_build_list(const std::vector<std::string>& lines, UpdateServerRequest::BuildList& builds) {
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() < 3) continue;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", lines[i].c_str());
    const std::vector<std::string> fields = _split(lines[i], ";\r\n");
    const std::string& build = fields[0];
    const std::string version = fields.size() > 1 ? fields[1] : std::string();
    // A line without a build number is kept under the empty build, as the
    // server sent it; the callers show it and never take it for a build.
    if (build.empty()) Log::log(DEBUG_ServerComm, "%s entry without a build number: [%s]\n", "GetBuildList", lines[i].c_str());
    // emplace keeps the first version seen for a build; a later line with the same build is
    // neither stored nor logged.
    if (builds.emplace(build, version).second)
      Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
  }
  return true;
}

bool _read_recovery_info(const std::vector<std::string>& lines, uint32_t& serial, uint32_t& build) {
  const std::string none;
  // Absent lines are logged as empty text, and each field is cut to 20 characters.
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0].c_str(),
           (lines.size() > 1 ? lines[1] : none).c_str(), (lines.size() > 2 ? lines[2] : none).c_str());
  // Read as hex without needing a prefix, which matches _serial_text; text that is not hex gives
  // 0.
  if (lines.size() > 1) serial = (uint32_t)std::strtoul(lines[1].c_str(), nullptr, 16);
  // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  if (lines.size() > 2) build = (uint32_t)std::strtoul(lines[2].c_str(), nullptr, 0);
  return true;
}

// Header, payload and signature of at least 2 characters each; further
// dot-separated parts (as encrypted tokens carry) stay part of the token.
bool _read_device_jwt(const std::vector<std::string>& lines, std::string& token) {
  // The token must be on the second line; a missing line fails rather than returning an empty
  // token.
  if (lines.size() < 2 || lines[1].size() <= 2) return false;
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", lines[1].c_str());
  // Cut at any remaining CR or LF. "aa.bb.cc" then splits into three two-character parts and is
  // accepted, while "a.bb.cc" fails.
  const std::string text = lines[1].substr(0, lines[1].find_first_of("\r\n"));
  const std::vector<std::string> parts = _split(text, ".");
  if (parts.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (parts[i].size() < 2) return false;
  token = text;
  return true;
}

// Parses an 8-bit version part the way atoi would read it; false (logged) when
// the text is not a number.
bool _version_bytes(const std::string& version, unsigned char out[3]) {
  const std::vector<std::string> parts = UpdateServerRequest::SplitQuorvelleVersion(version);
  if (parts.size() != 3) return false;
  try {
    // stoi reads a leading number, so "3rc1" gives 3, and only the low 8 bits are kept, so 300
    // gives 44. An empty, non-numeric or out-of-range part throws and fails.
    for (size_t i = 0; i < 3; ++i) out[i] = (unsigned char)(std::stoi(parts[i]) & 0xFF);
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    return false;
  }
  return true;
}

}  // namespace

// Splitting at "\n" and then stripping one trailing "\r" turns "ok\r\n\r\nx" into {"ok","x"}.
// Empty lines are dropped, so callers index lines by position without counting blank ones.
std::vector<std::string> UpdateServerRequest::SplitLines(const std::string& body) {
  std::vector<std::string> lines;
  for (std::string& line : _split(body, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // tolerate CRLF replies
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// After a 200 reply this runs the same steps as QueryBuild, logging an empty request text on
// failure; the outputs are not cleared first.
bool UpdateServerRequest::ParseQueryBuild(const std::string& body, std::string& build, std::string& firmware) {
  std::vector<std::string> lines;
  return _ok_lines("QueryBuild", body, "", lines) && _read_query_build(lines, build, firmware);
}

bool UpdateServerRequest::ParseGetBuild(const std::string& body, std::string& out) {
  // Cleared first, so a failed reply, or one holding only "ok", leaves the output empty.
  out.clear();
  std::vector<std::string> lines;
  return _ok_lines("GetBuild", body, "", lines) && _read_get_build(lines, out);
}

bool UpdateServerRequest::ParseBuildList(const std::string& body, BuildList& builds) {
  // Cleared so that the result holds only this reply's entries.
  builds.clear();
  std::vector<std::string> lines;
  return _ok_lines("GetBuildList", body, "", lines) && _read_build_list(lines, builds);
}

bool UpdateServerRequest::ParseRecoveryInfo(const std::string& body, uint32_t& serial, uint32_t& build) {
  std::vector<std::string> lines;
  return _ok_lines("GetRecoveryInfo", body, "", lines) && _read_recovery_info(lines, serial, build);
}

bool UpdateServerRequest::ParseDeviceJWT(const std::string& body, std::string& token) {
  std::vector<std::string> lines;
  return _ok_lines("GetDeviceJWT", body, "", lines) && _read_device_jwt(lines, token);
}

bool UpdateServerRequest::ping(const std::string& url) {
  HTTPResponse r;
  std::vector<std::string> lines;
  // The query sends op=hi and rv=2; on a transport failure or a non-200 status, _fetch has already
  // set the last problem.
  if (!_fetch("ping", url, {{"op", "hi"}, {"rv", "2"}}, r)) return false;
  if (_ok_lines("ping", r.get_response(), r.get_request(), lines)) return true;
  t_last_problem.cause = HTTPFailure::NotUpdateServer;  // a web server, but not this one
  // After a 200 reply this records status 200, marking a server that answers but not with "ok".
  t_last_problem.status = r.get_status();
  return false;
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const std::string& url) {
  HTTPResponse r;
  std::vector<std::string> lines;
  // Each step runs only when the one before succeeded; on any failure, build and firmware keep
  // their previous values.
  return _fetch("QueryBuild", url, {{"op", "qu"}, {"sn", _serial_text(serial)}}, r) &&
         _ok_lines("QueryBuild", r.get_response(), r.get_request(), lines) &&
         _read_query_build(lines, build, firmware);
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware, const std::string& build,
                                   std::string& body, const std::string& url, bool no_cal) {
  // Cleared before the request, so any failure returns an empty body.
  body.clear();
  const Params params = {{"op", "bird"},
                         {"sn", _serial_text(serial)},
                         {"fw", firmware},
                         {"bld", build},
                         {"no_cal", no_cal ? "true" : "false"}};
  HTTPResponse r;
  std::vector<std::string> lines;
  return _fetch("GetBuild", url, params, r) && _ok_lines("GetBuild", r.get_response(), r.get_request(), lines) &&
         _read_get_build(lines, body);
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildList& builds, const std::string& url) {
  // Cleared so that a failure returns an empty list.
  builds.clear();
  HTTPResponse r;
  std::vector<std::string> lines;
  return _fetch("GetBuildList", url, {{"op", "builds"}, {"sn", _serial_text(serial)}}, r) &&
         _ok_lines("GetBuildList", r.get_response(), r.get_request(), lines) && _read_build_list(lines, builds);
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build,
                                          const std::string& url) {
  char fp[64];
  // Four words of eight hex digits each, separated by the literal text "%20" (each "%%" prints one
  // "%"). That makes 41 characters, which fit the 64-byte buffer.
  std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
                fingerprint[3]);
  HTTPResponse r;
  std::vector<std::string> lines;
  return _fetch("GetRecoveryInfo", url, {{"op", "fix"}, {"fp", fp}, {"brief", "true"}}, r) &&
         _ok_lines("GetRecoveryInfo", r.get_response(), r.get_request(), lines) &&
         _read_recovery_info(lines, serial, build);
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const std::string& url) {
  HTTPResponse r;
  std::vector<std::string> lines;
  // The token is taken from the second reply line and checked by _read_device_jwt.
  return _fetch("GetDeviceJWT", url, {{"op", "ent_jwt"}, {"sn", _serial_text(serial)}, {"json", "false"}}, r) &&
         _ok_lines("GetDeviceJWT", r.get_response(), r.get_request(), lines) && _read_device_jwt(lines, token);
}

// Returns a copy of this thread's state, so the value stays valid after later requests.
std::string UpdateServerRequest::LastFailure() { return t_last_failure; }

HTTPProblem UpdateServerRequest::LastProblem() { return t_last_problem; }

std::vector<std::string> UpdateServerRequest::SplitQuorvelleVersion(const std::string& text) {
  // Empty parts are kept, so "1..3" gives {"1","","3"}, which _version_bytes then rejects.
  std::vector<std::string> parts = _split(text, ".");
  if (parts.size() != 3) parts.clear();
  return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildVersion& a, const BuildVersion& b) {
  unsigned char va[3], vb[3];
  // When either side is malformed, neither entry precedes the other, which is why
  // SortBuildsByVersion keeps such entries out of the sort.
  if (!_version_bytes(a.second, va) || !_version_bytes(b.second, vb)) return false;
  // b is compared first, so the result is true when a is newer: for a "1.10.0" and b "1.9.5",
  // {1,9,5} < {1,10,0} is true.
  return std::lexicographical_compare(vb, vb + 3, va, va + 3);
}

std::vector<UpdateServerRequest::BuildVersion> UpdateServerRequest::SortBuildsByVersion(const BuildList& builds) {
  // Malformed versions would make _sortVersion an inconsistent ordering, which
  // std::sort must never see: those entries are kept apart and put last.
  std::vector<BuildVersion> valid, malformed;
  for (const auto& kv : builds) {
    unsigned char v[3];
    (_version_bytes(kv.second, v) ? valid : malformed).push_back(kv);
  }
  // stable_sort keeps entries with equal versions in the map's build order.
  std::stable_sort(valid.begin(), valid.end(), _sortVersion);
  // Malformed entries follow in build order.
  valid.insert(valid.end(), malformed.begin(), malformed.end());
  return valid;
}

unsigned char* UpdateServerRequest::base64_decode(const char* text, size_t length, size_t* decoded_length) {
  // Forwards to the global base64_decode declared in Base64.h.
  return ::base64_decode(text, length, decoded_length);
}

char* UpdateServerRequest::base64_encode(const unsigned char* bytes, size_t length, size_t* encoded_length) {
  return ::base64_encode(bytes, length, encoded_length);
}
