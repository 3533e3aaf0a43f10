#pragma once
// The results of the commands as JSON (--json): one document per run on
// standard output, with field names that scripts may rely on.
//
//   device: serial, module, router, router_serial, bus_address, model,
//           model_code, version, build, name, transport, address, port, error
//   build:  build, version
//   every document: command, result ("ok" or "error"), error (the first
//   ERROR line or null), messages (every ERROR line)
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Updater.h"

namespace JsonOutput {

using Document = nlohmann::ordered_json;

// "%08X", or null for 0 (no serial number).
Document Serial(uint32_t serial);
// "USB", "TCPIP", "serial", or null for none.
Document Transport(linkType type);

Document Device(const DeviceInfo& info);
Document Devices(const std::vector<DeviceInfo>& list);
// Newest version first, as the console lists them. Entries that are not
// named by a build number (a stray file in the store) have build null and
// their name under "entry".
Document Builds(const Updater::BuildList& builds);
Document FingerprintWords(const Fingerprint& fingerprint);

// Adds result, error and messages, and writes the document and a newline to
// standard output.
void Finish(Document& document, bool ok, const std::vector<std::string>& errors);

// {"name": "Updater", "version": "2.12.3", "date": "..."}
Document Version(const char* name, const char* version, const char* date);

}  // namespace JsonOutput
