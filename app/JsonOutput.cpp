/*
 * Turns devices, builds and fingerprints into nlohmann ordered_json values, whose keys keep the
 * order they are set in, so each device object lists its fields in one fixed order. Absent values
 * are set to null rather than left out, so the same keys appear every time. Finish completes a
 * document built from these pieces and prints it once to standard output.
 */
#include "JsonOutput.h"

#include <cstdio>

#include "UpdateServerRequest.h"
#include "aDefs.h"
#include "aError.h"

namespace JsonOutput {

namespace {

std::string _hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// Only digit strings of at most 10 characters get past this test, so stoull cannot throw;
// "4294967296" still fails the 32-bit check, and "" gives null.
Document _number_or_null(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  const unsigned long long value = std::stoull(text);
  if (value > UINT32_MAX) return nullptr;
  return static_cast<uint32_t>(value);
}

}  // namespace

Document Serial(uint32_t serial) { return serial == 0 ? Document(nullptr) : Document(_hex(serial)); }

Document Transport(linkType type) {
  switch (type) {
    case linkTypeUSB: return "USB";
    case linkTypeTCPIP: return "TCPIP";
    case linkTypeSerial: return "serial";
    default: return nullptr;
  }
}

Document Device(const DeviceInfo& info) {
  const linkSpec& spec = info.spec;
  Document device;
  device["serial"] = _hex(spec.serialNumber);
  device["module"] = spec.module;
  device["router"] = spec.router;
  device["router_serial"] = Serial(spec.routerSerialNumber);
  // A bus address of 0 is taken as none.
  device["bus_address"] = info.bus_address != 0 ? Document(info.bus_address) : Document(nullptr);
  const char* model = aDefs_GetModelName(spec.model);
  device["model"] = model != nullptr ? model : "";
  device["model_code"] = spec.model;
  device["version"] = std::to_string(info.version_major) + "." + std::to_string(info.version_minor) + "." +
                      std::to_string(info.version_patch);
  device["build"] = info.build;
  device["name"] = info.device_name;
  device["transport"] = Transport(spec.type);
  if (spec.type == linkTypeTCPIP) {
    // Kept in network order: the bytes lie in dotted order.
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&spec.address);
    char address[24];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    device["address"] = address;
    // Only the low 16 bits are kept as the port.
    device["port"] = spec.t.port & 0xFFFF;
  } else {
    device["address"] = nullptr;
    device["port"] = nullptr;
  }
  // error_code appears only beside an error; a device without one has error null and no error_code
  // key.
  if (info.error != aErrNone) {
    device["error"] = aError_GetErrorText(info.error);
    device["error_code"] = static_cast<unsigned>(info.error);
  } else {
    device["error"] = nullptr;
  }
  return device;
}

Document Devices(const std::vector<DeviceInfo>& list) {
  Document devices = Document::array();
  for (const DeviceInfo& info : list) devices.push_back(Device(info));
  return devices;
}

Document Builds(const Updater::BuildList& builds) {
  Document list = Document::array();
  // The order comes from SortBuildsByVersion; entry.first is the store's name for the build and
  // entry.second its version.
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
    Document build;
    build["build"] = _number_or_null(entry.first);
    // "entry" is written only when the name is not a number, so the raw name is kept.
    if (build["build"].is_null()) build["entry"] = entry.first;
    build["version"] = entry.second;
    list.push_back(build);
  }
  return list;
}

Document FingerprintWords(const Fingerprint& fingerprint) {
  Document words = Document::array();
  for (uint32_t word : fingerprint.words) words.push_back(_hex(word));
  return words;
}

// result, error and messages are set last and replace any earlier keys of those names; error is
// the first of errors, messages all of them, and an empty list gives null and [].
void Finish(Document& document, bool ok, const std::vector<std::string>& errors) {
  document["result"] = ok ? "ok" : "error";
  document["error"] = errors.empty() ? Document(nullptr) : Document(errors.front());
  document["messages"] = errors;
  // Replacement characters for text that is not UTF-8 (device names are bytes).
  const std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // The whole text, indented by 2 spaces, goes out in one fwrite call.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Document Version(const char* name, const char* version, const char* date) {
  Document document;
  document["name"] = name;
  document["version"] = version;
  document["date"] = date;
  return document;
}

}  // namespace JsonOutput
