/*
 * Builds the static export by asking the protocol for each reply the updater can request. Each 200
 * body goes to a file whose path encodes the query, and then the nginx configuration that maps
 * query strings back to those paths is written. Devices, their builds and the fingerprints come
 * from the repository, and the bodies come from Protocol::Answer, so each file holds what a live
 * request would get.
 */
#include "Export.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

using Query = std::multimap<std::string, std::string>;

std::string _hex8(uint32_t value) {
  char text[9];
  // Eight upper-case digits, zero-filled: 0x1A gives 0000001A, the form the nginx maps accept.
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Writes the body of a 200 reply to `path`; other replies write nothing.
bool _write_reply(Reply reply, const fs::path& path, unsigned& files, std::string& why) {
  // Any other status leaves no file, so the nginx side answers that query with 404, and the file
  // counter is not raised.
  if (reply.status != 200) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (reply.build) {
    std::unique_ptr<char[]> piece(new char[64 * 1024]);
    // A build reply is copied in 64 KiB reads until Read returns 0, so its body is never held
    // whole in memory.
    for (uint64_t at = 0;;) {
      const ssize_t n = reply.build->Read(at, piece.get(), 64 * 1024);
      if (n < 0) {
        why = "cannot read the build file for " + path.string();
        return false;
      }
      if (n == 0) break;
      out.write(piece.get(), n);
      at += uint64_t(n);
    }
  } else {
    out << reply.body;
  }
  out.close();
  // Closing first makes a failure of the final flush show in the stream state.
  if (!out) {
    why = "cannot write " + path.string();
    return false;
  }
  ++files;
  return true;
}

}  // namespace

std::string NginxConfiguration(const std::string& replies_root, const std::string& listen) {
  // A query value that fails its map's pattern becomes "-", so the path names no exported file and
  // try_files ends in 404. The fingerprint map turns the four %20-separated words into the
  // dash-joined file name.
  return "# The Quorvelle update server's replies as static files, written by\n"
         "# quorvelle-update-server --export. Include this file in nginx's http block\n"
         "# (for example as /etc/nginx/conf.d/quorvelle-update-server.conf).\n"
         "# Only the forms the updater sends are mapped: serial numbers and fingerprint\n"
         "# words as eight upper-case hexadecimal digits. Anything else is not found.\n"
         "map $arg_sn $quorvelle_sn {\n"
         "    \"~^[0-9A-F]{8}$\" $arg_sn;\n"
         "    default -;\n"
         "}\n"
         "map $arg_bld $quorvelle_bld {\n"
         "    \"~^[0-9]{1,10}$\" $arg_bld;\n"
         "    default -;\n"
         "}\n"
         "map $arg_fp $quorvelle_fp {\n"
         "    \"~^([0-9A-F]{8})%20([0-9A-F]{8})%20([0-9A-F]{8})%20([0-9A-F]{8})$\" $1-$2-$3-$4;\n"
         "    default -;\n"
         "}\n"
         "map $arg_op $quorvelle_reply {\n"
         "    hi      /hi;\n"
         "    qu      /qu/$quorvelle_sn;\n"
         "    builds  /builds/$quorvelle_sn;\n"
         "    bird    /bird/$quorvelle_sn/$quorvelle_bld;\n"
         "    fix     /fix/$quorvelle_fp;\n"
         "    default /-;\n"
         "}\n"
         "server {\n"
         "    listen " + listen + ";\n"
         "    root \"" + replies_root + "\";\n"
         "    types { }\n"
         "    default_type text/plain;\n"
         "    location = /cgi/u { try_files $quorvelle_reply =404; }\n"
         "    location = / { try_files $quorvelle_reply =404; }\n"
         "    location / { return 404; }\n"
         "}\n";
}

bool ExportRepository(Repository& repository, Protocol& protocol, const ExportTarget& target, std::string& summary,
                      std::string& why) {
  std::error_code ec;
  const fs::path dir = fs::absolute(target.directory, ec);
  // An existing file or a non-empty directory is refused, so no earlier files mix into this
  // export.
  if (fs::exists(dir, ec) && (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))) {
    why = dir.string() + " exists and is not an empty directory";
    return false;
  }
  const std::string name = dir.string();
  // The path goes inside a quoted root directive, so quotes, backslashes, dollar signs,
  // semicolons, braces and control characters are refused.
  if (name.find_first_of("\"\\$;{}") != std::string::npos ||
      std::any_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x20; })) {
    why = dir.string() + " holds characters that nginx would read as syntax; choose another directory";
    return false;
  }
  const fs::path replies = dir / "replies";
  for (const char* sub : {"qu", "builds", "bird", "fix"}) {
    fs::create_directories(replies / sub, ec);
    if (ec) {
      why = "cannot make " + (replies / sub).string() + ": " + ec.message();
      return false;
    }
  }

  unsigned files = 0, devices = 0;
  if (!_write_reply(protocol.Answer({{"op", "hi"}, {"rv", "2"}}), replies / "hi", files, why)) return false;
  for (uint32_t serial : repository.Devices()) {
    const std::string sn = _hex8(serial);
    ++devices;
    if (!_write_reply(protocol.Answer({{"op", "qu"}, {"sn", sn}}), replies / "qu" / sn, files, why) ||
        !_write_reply(protocol.Answer({{"op", "builds"}, {"sn", sn}}), replies / "builds" / sn, files, why))
      return false;
    const std::vector<BuildEntry> builds = repository.Builds(serial);
    if (builds.empty()) continue;
    // A device's bird directory is made only when it has builds.
    fs::create_directories(replies / "bird" / sn, ec);
    for (const BuildEntry& b : builds) {
      const std::string bld = std::to_string(b.build);
      if (!_write_reply(protocol.Answer({{"op", "bird"}, {"sn", sn}, {"bld", bld}}), replies / "bird" / sn / bld,
                        files, why))
        return false;
    }
  }
  for (const FingerprintEntry& e : repository.Fingerprints()) {
    const std::string w[4] = {_hex8(e.words[0]), _hex8(e.words[1]), _hex8(e.words[2]), _hex8(e.words[3])};
    const fs::path path = replies / "fix" / (w[0] + "-" + w[1] + "-" + w[2] + "-" + w[3]);
    if (fs::exists(path, ec)) continue;  // the map's first line for a chip counts
    // The file name joins the words with dashes, but the query carries them separated by spaces,
    // as the fp map decodes them.
    const Query query = {{"op", "fix"}, {"brief", "true"}, {"fp", w[0] + " " + w[1] + " " + w[2] + " " + w[3]}};
    if (!_write_reply(protocol.Answer(query), path, files, why)) return false;
  }

  std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
  conf << NginxConfiguration(replies.string(), target.listen);
  conf.close();
  if (!conf) {
    why = "cannot write " + (dir / "nginx.conf").string();
    return false;
  }
  // files counts only the replies written with status 200; devices counts every device visited.
  summary = std::to_string(files) + " replies of " + std::to_string(devices) + " devices in " + replies.string() +
            ", nginx configuration in " + (dir / "nginx.conf").string();
  return true;
}
