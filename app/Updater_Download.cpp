// Firmware download into the store, the server's and the store's build
// lists, and the device token.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "BirdFile.h"
#include "FailureHints.h"
#include "PrintableText.h"
#include "Log.h"
#include "TransferProgress.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aHints.h"

namespace {

constexpr auto SPINNER_STEP = std::chrono::milliseconds(100);
const char* const SPINNER_LABEL = "Downloading";

// What the download thread needs, handed over by value. The thread writes
// only *downloaded and the promise; the caller reads the text after joining.
struct DownloadJob {
  std::string server_url;
  std::promise<bool> result;
  uint32_t serial;
  std::string firmware;
  std::string build;
  std::string* downloaded;
  bool no_cal;
  std::string* failure;   // why the request got no answer, when it got none
  HTTPProblem* problem;   // the same, sorted for the user
};

void _download_thread(DownloadJob job) {
  bool ok = false;
  try {
    ok = UpdateServerRequest::GetBuild(job.serial, job.firmware, job.build, *job.downloaded, job.server_url,
                                       job.no_cal);
    *job.failure = UpdateServerRequest::LastFailure();
    *job.problem = UpdateServerRequest::LastProblem();
  } catch (const std::exception&) {
    ok = false;  // the caller must always get an answer
  }
  job.result.set_value(ok);
}

// Decimal digits only, within 32 bits (build numbers are 32-bit everywhere).
bool _parse_build(const std::string& text, uint32_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// Why writing at path in the store failed, with what to do; the permission
// hint when the error says nothing more and permission_fallback is set.
void _hint_store(UpdaterDisplayInterface& display, const std::string& path, int error_number,
                 bool permission_fallback) {
  const std::string hint = FailureHints::StoreProblem(path, error_number);
  if (!hint.empty()) display.message(UpdaterDisplayInterface::ERROR, "%s", hint.c_str());
  else if (permission_fallback) display.message(UpdaterDisplayInterface::ERROR, "%s", aHINT_STORE);
}

// Bytes the BIRD loader accepts, checked before they may replace a stored build.
bool _loadable_bird(const unsigned char* bytes, size_t length) {
  if (!BirdFile::VerifyHeader(bytes, length)) return false;
  BirdFile bird;
  return bird.LoadFromMemory(bytes, length);
}

// Runs GetBuild on a second thread and keeps the spinner turning until it
// answers. The request's own time-outs bound the wait.
bool _download(UpdaterDisplayInterface& display, const std::string& server_url, DownloadJob job) {
  std::future<bool> answer = job.result.get_future();
  std::string* failure = job.failure;
  const HTTPProblem* problem = job.problem;
  g_http_progress.reset();  // nothing of an earlier request shows as this one's
  std::thread worker;
  try {
    worker = std::thread(_download_thread, std::move(job));
  } catch (const std::system_error&) {
    display.message(UpdaterDisplayInterface::ERROR, "Download failed");
    return false;
  }
  // A spinner until the server has told the size, then bytes, rate and time left.
  display.display_progress(true);
  auto show = [&display]() {
    const uint64_t total = g_http_progress.total.load();
    if (total > 0) display.update_transfer(g_http_progress.done.load(), total, SPINNER_LABEL);
    else display.update_spinner(true, SPINNER_LABEL);
  };
  show();
  while (answer.wait_for(SPINNER_STEP) != std::future_status::ready) show();
  const bool ok = answer.get();
  if (ok) {
    // The whole body, also when the server sent no size ahead of it.
    const uint64_t done = g_http_progress.done.load();
    const uint64_t total = g_http_progress.total.load();
    if (done > 0) display.update_transfer(done, total > done ? total : done, SPINNER_LABEL);
  }
  display.update_spinner(false, SPINNER_LABEL);
  display.display_progress(false);
  worker.join();
  if (!ok) {
    display.message(UpdaterDisplayInterface::ERROR, "Download failed");
    if (!failure->empty()) {
      display.message(UpdaterDisplayInterface::ERROR, "Update server request failed: %s", failure->c_str());
      const std::string hint = FailureHints::ServerProblem(server_url, *problem);
      if (!hint.empty()) display.message(UpdaterDisplayInterface::ERROR, "%s", hint.c_str());
    }
  }
  return ok;
}

// Decodes the downloaded text and files it as file_name, once it loads as a
// BIRD file. The store replaces the file whole through a unique temporary,
// so neither a hostile reply, an interrupted write nor a second download of
// the same build running at the same time can damage a stored build.
bool _store_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& build_text,
                  const std::string& file_name, const std::string& text) {
  size_t length = 0;
  std::unique_ptr<unsigned char[]> bytes(UpdateServerRequest::base64_decode(text.data(), text.size(), &length));
  if (!bytes) {
    display.message(UpdaterDisplayInterface::ERROR, "Downloaded build %s is not valid base64", build_text.c_str());
    return false;
  }
  if (!_loadable_bird(bytes.get(), length)) {
    display.message(UpdaterDisplayInterface::ERROR, "Downloaded build %s is not a valid BIRD file",
                    build_text.c_str());
    return false;
  }
  int error_number = 0;
  const aErr err = item.WriteFile(file_name, bytes.get(), length, &error_number);
  if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to write file with %d", static_cast<int>(err));
    // A file that could not even be created: most often the directory's permissions.
    _hint_store(display, item.Path(), error_number, err == aErrNotFound);
    return false;
  }
  return true;
}

// ctime text without its newline.
std::string _now_text() {
  const std::time_t now = std::time(nullptr);
  char text[64] = "";
  if (!ctime_r(&now, text)) return std::string();
  std::string stamp(text);
  while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.pop_back();
  return stamp;
}

void _record_download(UpdaterDisplayInterface& display, UpdaterStoreItem& item, const std::string& file_name,
                      const std::string& stamp) {
  KeyValueStore& settings = item.Settings();
  settings.Add("LATEST_DOWNLOAD", file_name);
  settings.Add("LAST_DOWNLOAD_DATE", stamp);
  // The file itself is stored; only the record for a later update is missing.
  if (!settings.Save()) {
    display.message(UpdaterDisplayInterface::ERROR, "Could not record the download in %s",
                    settings.GetFileName().c_str());
    _hint_store(display, item.Path(), settings.LastWriteError(), false);
  }
}

}  // namespace

void Updater::_report_unreachable_server(UpdaterDisplayInterface& display, const std::string& server_url) {
  display.message(UpdaterDisplayInterface::ERROR, "Server request failed for %s", server_url.c_str());
  const std::string hint = FailureHints::ServerProblem(server_url, UpdateServerRequest::LastProblem());
  display.message(UpdaterDisplayInterface::ERROR, "%s", hint.empty() ? aHINT_SERVER : hint.c_str());
}

void Updater::_hint_unreachable_server(UpdaterDisplayInterface& display, const std::string& server_url) {
  if (!UpdateServerRequest::ping(server_url)) _report_unreachable_server(display, server_url);
}

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& store_path, const char* caller) {
  try {
    return std::make_unique<UpdaterStore>(store_path);
  } catch (const std::runtime_error& e) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", caller,
                    e.what());
    const StoreError* store_error = dynamic_cast<const StoreError*>(&e);
    _hint_store(display, store_path, store_error ? store_error->error_number() : 0, true);
    return nullptr;
  }
}

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build, bool override, bool no_cal) {
  uint32_t build_number = 0;
  if (!build.empty() && !_parse_build(build, build_number)) {
    display.message(UpdaterDisplayInterface::ERROR, "Build number '%s' must be an number", build.c_str());
    return 0;
  }
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Serial Number must be non-zero");
    return 0;
  }
  if (!UpdateServerRequest::ping(server_url)) {
    _report_unreachable_server(display, server_url);
    return 0;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Download_Firmware");
  if (!store) return 0;

  UpdaterStoreItem item;
  if (!store->FindDevice(serial, &item)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      item = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
      display.message(UpdaterDisplayInterface::ERROR, "Could not create directory for storing BIRD file");
      const StoreError* store_error = dynamic_cast<const StoreError*>(&e);
      _hint_store(display, store->BasePath(), store_error ? store_error->error_number() : 0, true);
      return 0;
    }
  }

  // Asked also for a given build: it names the firmware the download needs.
  std::string latest, firmware;
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url)) {
    display.message(UpdaterDisplayInterface::ERROR, "No build information for device");
    return 0;
  }
  if (build_number == 0 && !_parse_build(latest, build_number)) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
    build_number = 0;
  }
  // Build 0 means "the latest" everywhere: it can never be a stored build.
  if (build_number == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Server named no valid build for device %08X: '%s'", serial,
                    PrintableText(latest).c_str());
    return 0;
  }

  display.message(UpdaterDisplayInterface::INFO, "Retrieving build %u", build_number);
  if (override) {
    display.message(UpdaterDisplayInterface::INFO, "Override specified, skipping validation of build %u",
                    build_number);
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Validating build %u with server", build_number);
    if (!_valid_build(serial, build_number, server_url)) {
      display.message(UpdaterDisplayInterface::ERROR, "No valid build %u", build_number);
      return 0;
    }
    display.message(UpdaterDisplayInterface::INFO, "Build %u is valid", build_number);
  }

  const std::string build_text = std::to_string(build_number);
  std::string downloaded, failure;
  HTTPProblem problem;
  _download(display, server_url,
            DownloadJob{server_url, std::promise<bool>(), serial, firmware, build_text, &downloaded, no_cal, &failure,
                        &problem});
  if (downloaded.empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  const std::string file_name = build_text + ".bird";
  const std::string stamp = _now_text();
  if (!_store_build(display, item, build_text, file_name, downloaded)) return 0;
  _record_download(display, item, file_name, stamp);
  return build_number;
}

bool Updater::_valid_build(uint32_t serial, uint32_t build, const std::string& server_url) {
  BuildList builds;
  if (!UpdateServerRequest::GetBuildList(serial, builds, server_url)) return false;
  for (const auto& entry : builds) {
    uint32_t listed = 0;
    // An entry without a number validates nothing (not even build 0).
    if (!_parse_build(entry.first, listed)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
      continue;
    }
    if (listed == build) return true;
  }
  return false;
}

Updater::BuildList Updater::Get_BuildList(uint32_t serial) {
  BuildList builds;
  if (!UpdateServerRequest::ping(server_url)) {
    _report_unreachable_server(display, server_url);
  } else if (!UpdateServerRequest::GetBuildList(serial, builds, server_url)) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve builds for %08X", serial);
  }
  return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
  std::string token;
  if (!UpdateServerRequest::ping(server_url)) {
    _report_unreachable_server(display, server_url);
  } else if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url)) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve jwt for %08X", serial);
  }
  return token;
}

Updater::BuildList Updater::Get_BuildListLocal(uint32_t serial) {
  BuildList builds;
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Get_BuildListLocal");
  if (!store) return builds;

  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const UpdaterStoreItem& item : items) {
    const std::string& name = item.Name();
    const std::string key = name.substr(0, name.find(".bird"));
    std::string version;
    if (item.IsValid()) {
      const std::string path = item.BasePath() + "/" + name;
      if (BirdFile::VerifyFile(path)) {
        // A file that passes the header check but does not load is listed
        // without a version rather than ending the listing.
        try {
          const BirdFile bird(path);
          if (!bird.GetVersion().empty()) {
            Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            version = bird.GetVersion();
          }
        } catch (const std::exception&) {
          Log::log(DEBUG_Updater, "Could not load birdfile: %s\n", path.c_str());
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    builds.emplace(key, version);  // an existing key keeps its first value
  }
  return builds;
}

void _display_builds(UpdaterDisplayInterface& display, const Updater::BuildList& builds, uint32_t serial) {
  if (builds.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "No builds found for device [%08X]", serial);
    return;
  }
  display.message(UpdaterDisplayInterface::INFO, "Build List for device [%08X]:\n", serial);
  display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  // Server text and store names: control characters are shown escaped.
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) {
    const std::string build = entry.first.empty() ? "(none)" : PrintableText(entry.first);
    display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", build.c_str(),
                    PrintableText(entry.second).c_str());
  }
}

// Whole, however long: message() would cut it at 2047 characters.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
  if (display.muted) return;
  display.info_message(PrintableText(token).c_str());
}
