#pragma once
// Writes the replies of a repository as a static tree that any web server,
// load balancer or CDN can carry, with an nginx configuration that maps the
// updater's query strings onto it:
//   DIR/replies/hi                     op=hi
//   DIR/replies/qu/SERIAL              op=qu&sn=SERIAL
//   DIR/replies/builds/SERIAL          op=builds&sn=SERIAL
//   DIR/replies/bird/SERIAL/BUILD      op=bird&bld=BUILD&sn=SERIAL
//   DIR/replies/fix/W0-W1-W2-W3        op=fix&fp=W0%20W1%20W2%20W3
//   DIR/nginx.conf                     to include in nginx's http block
// Serial numbers and fingerprint words are written as the updater sends
// them: eight upper-case hexadecimal digits. Each file holds exactly the body
// the server itself would send. Device tokens (op=ent_jwt) are signed when
// asked for and cannot be exported.
#include <string>

#include "Protocol.h"
#include "Repository.h"

struct ExportTarget {
  std::string directory;  // must not exist or be empty
  std::string listen;     // nginx listen address:port
};

// False with the reason in `why`; on success `summary` tells what was written.
bool ExportRepository(Repository& repository, Protocol& protocol, const ExportTarget& target, std::string& summary,
                      std::string& why);

// The nginx configuration for a tree whose replies lie in replies_root.
std::string NginxConfiguration(const std::string& replies_root, const std::string& listen);
