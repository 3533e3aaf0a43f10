// Firmware update: choose and load the BIRD file, personalise it, connect
// (directly or through a router), check that it fits the device, send the
// loader, reconnect when the device re-enumerates, send the firmware and
// record the transfer in the device's history.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Entity.h"
#include "Log.h"
#include "Module.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "aLink.h"
#include "aTime.h"
#include "qvusb.h"

using Telmorix::Quorvelle::Link;
using Telmorix::Quorvelle::Module;
using Telmorix::Quorvelle::SystemClass;

namespace {

constexpr unsigned FIRMWARE_TRIES = 5;
// Finding the device again after its loader starts: 15 attempts of about a
// second each, every one polling often, so the device is taken up as soon
// as it is back. Over USB the context is refreshed before every third
// attempt, for systems that deliver no hotplug events.
constexpr unsigned ENUMERATION_ATTEMPTS = 15;
constexpr unsigned ENUMERATION_PAUSE_MS = 1000;
constexpr unsigned ENUMERATION_POLL_MS = 50;
constexpr unsigned USB_REFRESH_EVERY = 3;
// After the loader starts, a re-enumerating device takes its link down a
// moment after its reply; a device that has not within this time is taken
// to run its loader in place.
constexpr unsigned LOADER_DROP_WAIT_MS = 1000;
constexpr unsigned LOADER_DROP_POLL_MS = 5;
// A module address query counts as unanswered after this long.
constexpr unsigned ANSWER_WAIT_MS = 100;
constexpr unsigned ANSWER_PAUSE_MS = 10;

std::string _bird_name(uint32_t build) { return std::to_string(build) + ".bird"; }

// The decimal value of text, 0 (with a log line) when it is not a number.
uint32_t _to_build(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value > UINT32_MAX ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
  }
  return static_cast<uint32_t>(value);
}

// ctime text without its newline.
std::string _time_stamp() {
  time_t now = time(nullptr);
  char text[64] = "";
  if (!ctime_r(&now, text)) return std::string();
  std::string stamp(text);
  while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.pop_back();
  return stamp;
}

// USB first; a device that USB does not know is looked for over TCP/IP.
aErr _connect_direct(Module& module, uint32_t serial, linkType* used) {
  *used = linkTypeUSB;
  aErr err = module.connect(linkTypeUSB, serial);
  if (err == aErrNotFound) {
    *used = linkTypeTCPIP;
    err = module.connect(linkTypeTCPIP, serial);
  }
  return err;
}

// An empty answer to a module address query: what the device sends back.
bool _is_address_answer(const aPacket* packet, void*) {
  return packet->length == 0 && packet->address != 0 && (packet->address & 1) == 0;
}

uint32_t _link_id(Module& module) {
  Link* link = module.getLink();
  return link != nullptr ? link->getLinkID() : 0;
}

// Puts one module address query on the module's link. The link engine
// answers nothing itself: an answer means the device is there.
bool _ask_device(Module& module) {
  const uint32_t id = _link_id(module);
  const uint8_t none = 0;
  aPacket* query = id != 0 ? aPacket_CreateWithData(aPACKETADDRQUERY, 0, &none) : nullptr;
  if (query == nullptr) return false;
  const aErr put = aLink_PutPacket(id, query);
  aPacket_Destroy(&query);
  return put == aErrNone;
}

// True when an answer to a query has come, or comes within the wait.
bool _answered(Module& module, uint64_t wait_ms) {
  aPacket* answer = aLink_AwaitFirst(_link_id(module), _is_address_answer, nullptr, wait_ms);
  const bool answered = answer != nullptr;
  aPacket_Destroy(&answer);
  return answered;
}

void _forget_answers(Module& module) {
  const uint32_t id = _link_id(module);
  if (id != 0) aLink_DrainPackets(id, _is_address_answer, nullptr);
}

// Over USB a device whose loader starts re-enumerates: its link drops. True
// when it did within the drop wait.
bool _loader_dropped(Module& module) {
  const uint64_t end = aTime_GetMSTicks() + LOADER_DROP_WAIT_MS;
  while (module.isConnected() && aTime_GetMSTicks() < end) aTime_MSSleep(LOADER_DROP_POLL_MS);
  return !module.isConnected();
}

// Over TCP/IP the socket reconnects by itself when the device drops it, so
// the link need not show the drop: the device's silence does. True when it
// stopped answering within the drop wait.
bool _loader_fell_silent(Module& module) {
  const uint64_t end = aTime_GetMSTicks() + LOADER_DROP_WAIT_MS;
  while (aTime_GetMSTicks() < end) {
    _forget_answers(module);
    if (!module.isConnected() || !_ask_device(module) || !_answered(module, ANSWER_WAIT_MS)) return true;
    aTime_MSSleep(ANSWER_PAUSE_MS);
  }
  return false;
}

// One try at finding the device again. USB: a fresh enumeration. TCP/IP: the
// link the socket keeps reconnecting is kept while it still runs or
// synchronises; a link that failed is made again, at the same address first.
void _reconnect_once(Module& module, uint32_t serial, linkType used, bool rebuild_tcp) {
  if (used == linkTypeUSB) {
    module.disconnect();
    module.discoverAndConnect(linkTypeUSB, serial);
    return;
  }
  const linkStatus status = module.getStatus();
  if (status == linkStatusRunning || status == linkStatusSyncing || !rebuild_tcp) return;
  module.disconnect();
  if (module.reconnect() != aErrNone) {
    module.disconnect();
    module.discoverAndConnect(linkTypeTCPIP, serial);
  }
}

// Whether the device is back: over USB a connected link (one is made only
// once the device synchronised); over TCP/IP an answer to a module address
// query, to this one or an earlier one, waited for until the given time.
bool _device_back(Module& module, linkType used, uint64_t until) {
  if (!module.isConnected()) return false;
  if (used == linkTypeUSB) return true;
  if (!_ask_device(module)) return false;
  const uint64_t now = aTime_GetMSTicks();
  return _answered(module, until > now ? until - now : 0);
}

// Finds the device again on the transport it was reached on, as soon as it
// is back. Running out of attempts is left to the next step, which then
// fails on the closed link.
void _reconnect_after_loader(Module& module, uint32_t serial, linkType used) {
  const uint64_t start = aTime_GetMSTicks();
  _forget_answers(module);  // only answers from after the device went count
  for (unsigned attempt = 1; attempt <= ENUMERATION_ATTEMPTS; attempt++) {
    if (used == linkTypeUSB && attempt % USB_REFRESH_EVERY == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      module.disconnect();
      Quorvelle_libusb_exit();
    }
    const uint64_t end = start + static_cast<uint64_t>(attempt) * ENUMERATION_PAUSE_MS;
    bool first = true;
    do {
      const uint64_t poll_end = std::min(aTime_GetMSTicks() + ENUMERATION_POLL_MS, end);
      _reconnect_once(module, serial, used, first);
      first = false;
      if (_device_back(module, used, poll_end)) return;
      const uint64_t now = aTime_GetMSTicks();
      if (now < poll_end) aTime_MSSleep(static_cast<unsigned>(poll_end - now));
    } while (aTime_GetMSTicks() < end);
  }
}

// After the loader starts: wait for the device to go, then for it to come back.
void _follow_loader_start(Module& module, uint32_t serial, linkType used) {
  const bool went = used == linkTypeTCPIP ? _loader_fell_silent(module) : _loader_dropped(module);
  if (went) _reconnect_after_loader(module, serial, used);
}

// A loader or firmware block must carry its 4-byte load address, and a file
// without firmware would only start the loader and reboot the device into
// its old firmware.
bool _blocks_complete(UpdaterDisplayInterface& display, const BirdFile& file) {
  for (const BirdBlock& block : file.Blocks()) {
    if (block.type != BirdFile::BLOCK_LOADER && block.type != BirdFile::BLOCK_FIRMWARE) continue;
    if (block.length >= UpdaterEntity::ADDRESS_BYTES) continue;
    display.message(UpdaterDisplayInterface::ERROR, "Birdfile block of %u bytes has no load address",
                    block.length);
    return false;
  }
  if (file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
    display.message(UpdaterDisplayInterface::ERROR, "Birdfile holds no firmware blocks; nothing was sent to the device");
    return false;
  }
  return true;
}

void _read_model(Module& module, uint8_t* model) {
  SystemClass system;
  system.init(&module, 0);
  if (system.getModel(model) != aErrNone) *model = 0;
}

// --if-newer: a device that runs the chosen build, or a newer one, keeps it.
// A build that is not known on either side never keeps a device from its update.
bool _already_current(UpdaterDisplayInterface& display, uint32_t serial, const UpdateOutcome& outcome) {
  if (outcome.build_chosen == 0 || outcome.build_before == 0 || outcome.build_before < outcome.build_chosen)
    return false;
  if (outcome.build_before == outcome.build_chosen)
    display.message(UpdaterDisplayInterface::INFO, "Device %08X already runs build %u; not updated", serial,
                    outcome.build_before);
  else
    display.message(UpdaterDisplayInterface::INFO, "Device %08X runs build %u, newer than build %u; not updated",
                    serial, outcome.build_before, outcome.build_chosen);
  return true;
}

}  // namespace

BirdFile Updater::load_bird(const char* label, const std::string& bird_file, uint32_t serial, uint32_t build,
                            bool download) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "load_bird");
  if (!store) return BirdFile();
  if (!bird_file.empty()) {
    display.message(UpdaterDisplayInterface::INFO, "%s from Birdfile: %s", label, bird_file.c_str());
    return BirdFile(bird_file);
  }
  // Without a download nothing is stored: a device the store does not hold has
  // no build to read, and is not added to the store for a run that then fails.
  UpdaterStoreItem item;
  bool held = true;
  if (download) item = store->AddDevice(serial);
  else held = store->FindDevice(serial, &item);
  display.message(UpdaterDisplayInterface::INFO, "%s firmware with build: %u", label, build);
  try {
    if (held) return item.ReadBirdFile(_bird_name(build));
  } catch (const std::runtime_error&) {
  }
  if (!download) throw std::runtime_error("Error reading birdfile");
  display.message(UpdaterDisplayInterface::INFO, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return item.ReadBirdFile(_bird_name(build));
}

bool Updater::_validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file, Module& module,
                                 uint32_t serial) {
  if (file.Blocks().empty()) return false;
  // Firmware with serial offsets is personalised before the transfer and fits any device.
  if (!file.HasSerialOffsets() && !file.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t device_serial = 0;
  aErr err = system.getSerialNumber(&device_serial);
  if (err != aErrNone || device_serial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* model_name = aDefs_GetModelName(model);
  if (model_name == nullptr) model_name = "";
  if (err != aErrNone || !file.ValidateModel(model_name)) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Connected device model and Bird file model do not match [%s] (%d)", model_name, err);
    return false;
  }
  return true;
}

aErr Updater::_transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& file) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    display.message(UpdaterDisplayInterface::ERROR, "Device did not accept the loader transfer [%d, %s]", err,
                    aError_GetErrorText(err));
    return err;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int done = 0;
  unsigned total = 0;
  int number = 0;
  for (const BirdBlock& block : blocks) {
    number++;
    display.message(UpdaterDisplayInterface::INFO, "Transferring loader block %d of %d, %d bytes", number,
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    unsigned short block_size = 0;
    aErr prepared = entity.TransferPrepare(block.data, block.length, block.flags, block_size);
    if (prepared != aErrNone && prepared != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", prepared, aError_GetErrorText(prepared));
      err = prepared;
    } else {
      err = entity.LoaderTransfer(block.data, block.length);
      if (err != aErrNone) Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
    }
    if (err != aErrNone) {
      display.message(UpdaterDisplayInterface::ERROR, "Loader block %d of %d failed [%d, %s]", number,
                      static_cast<int>(blocks.size()), err, aError_GetErrorText(err));
      break;
    }
    done++;
    total += block.length;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", done,
                  static_cast<int>(total));
  display.display_progress(false);
  if (err != aErrNone) return err;

  display.message(UpdaterDisplayInterface::INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  if (err == aErrTimeout && entity.loaderStartSeen()) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    return aErrNone;
  }
  // Unanswered on a link that stayed up: the loader is not running, and
  // firmware sent now would reach the old application.
  if (err == aErrTimeout) {
    display.message(UpdaterDisplayInterface::ERROR,
                    "Loader did not start: the device neither answered the start request nor restarted");
    return err;
  }
  if (err != aErrNone)
    display.message(UpdaterDisplayInterface::ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
  return err;
}

aErr Updater::_transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& file,
                                 bool indirect, bool uei_bytes) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, indirect);
  if (uei_bytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.Path().c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  aErr err = aErrNone;
  unsigned done = 0;
  unsigned total = 0;
  unsigned number = 0;
  for (const BirdBlock& block : blocks) {
    number++;
    for (unsigned attempt = 0; attempt < FIRMWARE_TRIES; attempt++) {
      display.message(UpdaterDisplayInterface::INFO, "Transferring firmware block %u of %u, %d bytes", number,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(UpdaterDisplayInterface::INFO, "  Retry %d", static_cast<int>(attempt));
      unsigned short block_size = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, block_size);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        break;
      }
      // Nothing could ever be sent in chunks of 0 bytes; no retry helps.
      if (block_size == 0) {
        display.message(UpdaterDisplayInterface::ERROR, "Device reported a block size of 0 for firmware block %u",
                        number);
        return aErrSize;
      }
      err = entity.FirmwareTransfer(block.data, block.length, block_size, display);
      if (err == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      display.message(UpdaterDisplayInterface::ERROR, "Firmware block %u of %u failed [%d, %s]", number,
                      static_cast<unsigned>(blocks.size()), err, aError_GetErrorText(err));
      break;
    }
    done++;
    total += block.length;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(done),
                  static_cast<int>(total));
  if (err == aErrNone) {
    err = entity.LoaderReboot(display);
    if (err != aErrNone)
      display.message(UpdaterDisplayInterface::ERROR, "Could not tell the device to reboot [%d, %s]", err,
                      aError_GetErrorText(err));
  }
  return err;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird_file, uint8_t module_address,
                              uint32_t router_serial, bool override) {
  UpdateRequest request;
  request.serial = serial;
  request.build = build;
  request.bird_file = bird_file;
  request.module_address = module_address;
  request.router_serial = router_serial;
  request.override = override;
  return Update_Firmware(request);
}

bool Updater::Update_Firmware(const UpdateRequest& request) {
  const uint32_t serial = request.serial;
  uint32_t build = request.build;
  const std::string& bird_file = request.bird_file;
  const uint8_t module_address = request.module_address;
  const uint32_t router_serial = request.router_serial;
  const bool override = request.override;
  last_update = UpdateOutcome();
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Update_Firmware");
  if (!store) return false;
  // A device the store does not hold keeps an item bound to no settings file:
  // its history is then not written.
  UpdaterStoreItem item;
  store->FindDevice(serial, &item);
  const uint64_t started = aTime_GetMSTicks();

  if (bird_file.empty()) {
    bool asked_server = true;
    if (build == 0) {
      std::string latest, firmware;
      asked_server = UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url);
      build = _to_build(latest);
      if (build != 0) {
        try {
          item.ReadBirdFile(_bird_name(build));
        } catch (const std::runtime_error&) {
          build = 0;
          display.message(UpdaterDisplayInterface::INFO,
                          "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        }
      }
    }
    if (build == 0) {
      build = static_cast<uint32_t>(item.Settings().GetInt("LATEST_DOWNLOAD", 0));
      if (build != 0) display.message(UpdaterDisplayInterface::INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
      build = static_cast<uint32_t>(item.Settings().GetInt("LATEST_TRANSFER", 0));
      if (build != 0) display.message(UpdaterDisplayInterface::INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) {
      display.message(UpdaterDisplayInterface::ERROR, "Could not find valid build for this device.");
      if (!asked_server) _hint_unreachable_server(display, server_url);
      return false;
    }
  }

  BirdFile file;
  try {
    file = load_bird("Updating", bird_file, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to load bird file");
    return false;
  }
  // Refused before anything reaches the device.
  if (!_blocks_complete(display, file)) return false;

  if (file.HasSerialOffsets()) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(UpdaterDisplayInterface::ERROR,
                      "Unable to write serial number %08X into the firmware (serial number offsets %08X, %08X)",
                      serial, file.SerialNumberOffset(), file.DescriptorOffset());
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  last_update.build_chosen = bird_file.empty() ? build : file.GetBuild();
  Module target(module_address, 0);
  aErr err = _disableNexo(target, display);
  linkType used = linkTypeUSB;
  if (err == aErrNone && router_serial == 0) {
    DisplayActivity connecting(display, "Connecting to the device");
    if (request.device_spec != nullptr) {
      used = request.device_spec->type;
      err = target.connectFromSpec(*request.device_spec);
    } else {
      err = _connect_direct(target, serial, &used);
    }
    if (err != aErrNone)
      display.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
  } else if (err == aErrNone) {
    if (module_address == 0) {
      const std::vector<DeviceInfo> network = Discover_BSNetwork_Devices(router_serial, linkTypeUnset);
      if (network.empty()) {
        display.message(UpdaterDisplayInterface::ERROR, "Unable to find modules on Network");
        return false;
      }
      const DeviceInfo* found = nullptr;
      for (const DeviceInfo& entry : network)
        if (entry.spec.serialNumber == serial) {
          found = &entry;
          break;
        }
      if (found == nullptr) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Module address required for indirect firmware update, could not find serial number "
                        "[0x%08X] on network",
                        serial);
        return false;
      }
      target.setModuleAddress(static_cast<uint8_t>(found->bus_address));
    }
    Module router(0, 0);
    err = _disableNexo(router, display);
    if (err == aErrNone) {
      linkType router_used = linkTypeUSB;
      if (request.router_spec != nullptr) {
        router_used = request.router_spec->type;
        err = router.connectFromSpec(*request.router_spec);
      } else {
        err = _connect_direct(router, router_serial, &router_used);
      }
      used = router_used;
      if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::ERROR, "Failed to connect to link module [%08X]", router_serial);
        return false;
      }
      err = target.connectThroughLinkModule(&router);
      if (err != aErrNone)
        display.message(UpdaterDisplayInterface::ERROR, "Failed to connect to module [%08X]", serial);
    }
  }

  if (err == aErrNone) {
    last_update.connected = true;
    last_update.transport = used;
    if (describe_devices || if_newer) last_update.build_before = _get_build_number(target);
    if (describe_devices) _read_model(target, &last_update.model);
  }
  if (err == aErrNone && !override && !_validate_birdfile(display, file, target, serial)) {
    display.message(UpdaterDisplayInterface::ERROR, "Birdfile failed validation");
    return false;
  }
  if (err == aErrNone && if_newer && _already_current(display, serial, last_update)) {
    last_update.skipped = true;
    return true;
  }
  if (err == aErrNone) err = _transfer_loader(display, target, file);
  left_in_loader = err == aErrNone;  // until the firmware is in and the device rebooted
  if (err == aErrNone && router_serial == 0) {
    DisplayActivity waiting(display, "Waiting for the device to restart its loader");
    _follow_loader_start(target, serial, used);
  }
  if (err == aErrNone && router_serial == 0 && !target.isConnected()) {
    display.message(UpdaterDisplayInterface::ERROR, "Device [%08X] did not come back after its loader started",
                    serial);
    err = aErrConnection;
  }
  if (err == aErrNone) err = _transfer_firmware(display, target, file, router_serial != 0, uei_bytes_load);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  const std::string transferred = bird_file.empty() ? _bird_name(build) : bird_file;
  last_transfer = transferred;
  left_in_loader = false;
  if (item.IsValid()) {
    item.Settings().Add("LATEST_TRANSFER", transferred);
    item.Settings().Add("LAST_TRANSFER_DATE", _time_stamp());
    item.Settings().Save();
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(UpdaterDisplayInterface::INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return true;
}
