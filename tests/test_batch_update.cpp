// labels: threads usb
// Several firmware updates at once in one process: Updater objects side by
// side on their own threads, and the update of many devices with a bound on
// how many run at once. Devices on the emulated USB bus and over TCP/IP
// (found by discovery in a private network namespace); each must end with
// its own personalised image and its own history. Under ThreadSanitizer this
// checks the library's part: shared USB context, link table, discovery.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BatchUpdate.h"
#include "BirdBuilder.h"
#include "CLI_Display.h"
#include "RecordingDisplay.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "VirtualDeviceHarness.h"

// The emulated USB bus runs the program with umockdev's preload library,
// whose wrappers of open, opendir and the like call the C library directly,
// unseen by ThreadSanitizer: a descriptor number that one thread closes and
// another thread gets again from such a call then looks like a race on the
// number, so closing is not taken as racing here. libusb hands a transfer
// that one thread submitted to whichever thread reaps it, through the kernel
// (here the preload library): the reaping thread locking the transfer looks
// unsynchronised. What libudev and the preload library do inside their own
// calls is theirs.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libumockdev-preload.so.0\ncalled_from_lib:libudev.so.1\n"
         "race:interceptor_close$\nrace:closedir\nrace:fclose\nrace:libusb-1.0.so.0\n";
}

namespace {

const std::vector<uint32_t> kUsb = {0x40F58A00, 0x40F58A01, 0x40F58A02};
const std::vector<uint32_t> kTcp = {0x40F58A10, 0x40F58A11, 0x40F58A12};

std::string _device(uint32_t serial, const char* link) {
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"serial\": \"%08X\", \"model\": 19, \"module\": 6, \"links\": [\"%s\"], \"heartbeat_ms\": 0,"
                " \"loader_start_ms\": 100, \"reboot_ms\": 200}",
                serial, link);
  return text;
}

std::vector<std::string> _devices() {
  std::vector<std::string> devices;
  for (uint32_t serial : kUsb) devices.push_back(_device(serial, "usb"));
  for (uint32_t serial : kTcp) devices.push_back(_device(serial, "tcp"));
  return devices;
}

}  // namespace

static const bool kOnBed = VirtualDeviceHarness::ensure(SOURCE_DIR, _devices(), /*privateNetwork=*/true);

namespace {

namespace vdev = VirtualDeviceHarness;
using birdtest::BirdBuilder;
using birdtest::Bytes;

const uint32_t kFirmwareAddress = 0x4000;
const uint32_t kSerialOffset = 0x4100;
const uint32_t kStringOffset = 0x4200;

std::string _hex(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

std::vector<uint32_t> _all() {
  std::vector<uint32_t> all = kUsb;
  all.insert(all.end(), kTcp.begin(), kTcp.end());
  return all;
}

// An image that tells the device its new build once it runs.
Bytes _image(uint32_t build) {
  Bytes image = BirdBuilder::Random(3000, build);
  const std::string tag = "QVINFO:build=" + std::to_string(build) + ";version=2.13.0";
  std::copy(tag.begin(), tag.end(), image.begin() + 0x600);
  return image;
}

// The image as the device must hold it: its serial number written in.
Bytes _personalised(const Bytes& image, uint32_t serial) {
  Bytes out = image;
  for (int i = 0; i < 4; i++) out[kSerialOffset - kFirmwareAddress + i] = static_cast<uint8_t>(serial >> (8 * i));
  const std::string text = _hex(serial);
  for (size_t i = 0; i < text.size(); i++) out[kStringOffset - kFirmwareAddress + 2 * i] = static_cast<uint8_t>(text[i]);
  return out;
}

// The firmware image the device holds, from its control answer.
Bytes _held(uint32_t serial) {
  const std::string answer =
      vdev::control("{\"cmd\": \"image\", \"serial\": \"" + _hex(serial) + "\", \"kind\": \"firmware\"}");
  const std::string key = "\"" + _hex(kFirmwareAddress) + "\": \"";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return Bytes();
  const size_t start = at + key.size();
  const std::string text = answer.substr(start, answer.find('"', start) - start);
  size_t length = 0;
  std::unique_ptr<unsigned char[]> bytes(UpdateServerRequest::base64_decode(text.data(), text.size(), &length));
  return bytes ? Bytes(bytes.get(), bytes.get() + length) : Bytes();
}

std::string _settings(const std::string& store, uint32_t serial) {
  std::ifstream in(store + "/" + _hex(serial) + "/.settings");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for a device to run its application again (after a reboot).
bool _running(uint32_t serial) {
  for (int i = 0; i < 200; i++) {
    const std::string state = vdev::control("{\"cmd\": \"state\", \"serial\": \"" + _hex(serial) + "\"}");
    if (state.find("\"mode\": \"app\"") != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

class BatchUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOnBed) GTEST_SKIP() << "no virtual device with a private network: " << vdev::reason();
    char dir[] = "/tmp/batch-update-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    store_ = dir;
    for (uint32_t serial : _all()) {
      // Known to the store, so that its history is kept; back on the old build.
      ASSERT_TRUE(_running(serial));
      ASSERT_EQ(system(("mkdir -p " + store_ + "/" + _hex(serial)).c_str()), 0);
      ASSERT_TRUE(vdev::ok(vdev::control("{\"cmd\": \"clear_images\", \"serial\": \"" + _hex(serial) + "\"}")));
      ASSERT_TRUE(vdev::ok(vdev::control("{\"cmd\": \"set\", \"serial\": \"" + _hex(serial) + "\", \"build\": 1000}")));
    }
  }
  void TearDown() override {
    if (!store_.empty()) system(("rm -rf " + store_).c_str());
  }

  std::string bird(uint32_t build) {
    const std::string path = store_ + "/" + std::to_string(build) + ".bird";
    EXPECT_TRUE(BirdBuilder()
                    .Loader(0x20000000, BirdBuilder::Random(1024, 7))
                    .Firmware(kFirmwareAddress, _image(build))
                    .SerialOffsets(kSerialOffset, kStringOffset)
                    .Descriptor(build, "2.13.0", 0, "Saffiron")
                    .Write(path));
    return path;
  }

  // The device came back running the new build, holding its own image.
  void expectUpdated(uint32_t serial, uint32_t build, const std::string& file) {
    SCOPED_TRACE(_hex(serial));
    EXPECT_EQ(_held(serial), _personalised(_image(build), serial));
    EXPECT_NE(_settings(store_, serial).find("LATEST_TRANSFER=" + file + "\n"), std::string::npos);
  }

  std::string store_;
};

TEST_F(BatchUpdateTest, UpdaterObjectsSideBySideEachUpdateTheirDevice) {
  const std::string file = bird(1300);
  const std::vector<uint32_t> serials = _all();
  std::vector<std::unique_ptr<RecordingDisplay>> displays;
  std::vector<std::unique_ptr<Updater>> updaters;
  for (size_t i = 0; i < serials.size(); i++) {
    displays.push_back(std::make_unique<RecordingDisplay>());
    updaters.push_back(std::make_unique<Updater>("127.0.0.1:1", store_.c_str(), *displays.back()));
    updaters.back()->describe_devices = true;
  }
  // Every device is searched for as a single update does: USB first (the
  // TCP/IP devices are then found by discovery), all at the same time.
  std::vector<char> ok(serials.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < serials.size(); i++)
    threads.emplace_back([&, i] { ok[i] = updaters[i]->Update_Firmware(serials[i], 0, file, 0, 0, false); });
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < serials.size(); i++) {
    SCOPED_TRACE(_hex(serials[i]));
    EXPECT_TRUE(ok[i]);
    EXPECT_EQ(displays[i]->errors, std::vector<std::string>());
    EXPECT_EQ(updaters[i]->last_update.build_before, 1000u);
    EXPECT_EQ(updaters[i]->last_update.build_chosen, 1300u);
    EXPECT_EQ(updaters[i]->last_update.model, 19u);
    expectUpdated(serials[i], 1300, file);
  }
}

TEST_F(BatchUpdateTest, ManyDevicesWithABoundOnUpdatesAtOnce) {
  const std::string file = bird(1400);
  Parameters params;
  params.commands.Set(CMD_UPDATE);
  params.serial_numbers = _all();
  params.serial_number = params.serial_numbers.front();
  params.bird_file = file;
  params.store_dir = store_;
  params.server_url = "127.0.0.1:1";
  params.jobs = 2;
  params.json = true;
  CLI_Display display;
  display.set_json_mode(true);
  JsonOutput::Document report = JsonOutput::Document::object();
  EXPECT_EQ(BatchUpdate::Run(display, params, report), 0) << report.dump(2);
  ASSERT_EQ(report["devices"].size(), params.serial_numbers.size()) << report.dump(2);
  for (size_t i = 0; i < params.serial_numbers.size(); i++) {
    const JsonOutput::Document& device = report["devices"][i];
    SCOPED_TRACE(device.dump());
    // In the order given, each with what it ran before and after.
    EXPECT_EQ(device["serial"], _hex(params.serial_numbers[i]));
    EXPECT_EQ(device["result"], "updated");
    EXPECT_EQ(device["build_before"], 1000);
    EXPECT_EQ(device["build_after"], 1400);
    EXPECT_EQ(device["model"], "Saffiron");
    EXPECT_EQ(device["transport"], i < kUsb.size() ? "USB" : "TCPIP");
    expectUpdated(params.serial_numbers[i], 1400, file);
  }
}

}  // namespace
