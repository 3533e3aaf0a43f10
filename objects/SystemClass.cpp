// SystemClass: the system entity (command 3), one UEI operation per value.
#include "Entity.h"

namespace Telmorix {
namespace Quorvelle {

namespace {
// Every method below is one UEI get, set or call on command 3, told apart only by its option
// number.
const uint8_t kCmdSystem = 3;
// Option numbers as sent to the device; the getter and setter of one value share a number, e.g.
// setRouter and getRouter both use 2.
enum : uint8_t {
  kModule = 1, kRouter = 2, kHBInterval = 3, kLED = 4, kBootSlot = 6, kVersion = 7, kModel = 8,
  kSerialNumber = 9, kSave = 10, kReset = 11, kInputVoltage = 12, kHardwareOffset = 13,
  kBaseAddress = 14, kSoftwareOffset = 15, kRouterAddressSetting = 16, kRouteToMe = 20,
  kInputCurrent = 21, kUptime = 22, kMaximumTemperature = 23, kLogEvents = 24,
  kUnregulatedVoltage = 25, kUnregulatedCurrent = 26, kTemperature = 27,
  kMinimumTemperature = 28, kInputPowerSource = 29, kInputPowerBehavior = 30,
  kInputPowerBehaviorConfig = 31, kName = 32, kPowerLimit = 33, kPowerLimitMax = 34,
  kPowerLimitState = 35, kFactoryDefaults = 37, kLinkInterface = 38, kHardwareVersion = 40,
  kErrors = 41, kLEDMaxBrightness = 42, kBuild = 43, kProtocolFeatures = 45,
};
}  // namespace

// Binds this entity to command 3 at the given index within the module.
void SystemClass::init(Module* module, uint8_t index) { EntityClass::init(module, kCmdSystem, index); }

// Signed values travel as unsigned 32-bit words and are reinterpreted in two's complement, so a
// raw 0xFFFFFFF6 comes out as -10.
aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t raw = 0;
  aErr err = getUEI32(option, &raw);
  // A stale stream value is still handed out along with aErrStreamStale; every other error leaves
  // *value untouched.
  if (err == aErrNone || err == aErrStreamStale) *value = (int32_t)raw;
  return err;
}

// A read-only byte value; the module address has no setter here.
aErr SystemClass::getModule(uint8_t* address) { return getUEI8(kModule, address); }
aErr SystemClass::setRouter(uint8_t address) { return setUEI8(kRouter, address); }
aErr SystemClass::getRouter(uint8_t* address) { return getUEI8(kRouter, address); }
// Byte-wide values use the 8-bit UEI calls and 32-bit values the 32-bit ones; nothing is scaled or
// converted on the way.
aErr SystemClass::setHBInterval(uint8_t interval) { return setUEI8(kHBInterval, interval); }
aErr SystemClass::getHBInterval(uint8_t* interval) { return getUEI8(kHBInterval, interval); }
aErr SystemClass::setLED(uint8_t state) { return setUEI8(kLED, state); }
aErr SystemClass::getLED(uint8_t* state) { return getUEI8(kLED, state); }
aErr SystemClass::setBootSlot(uint8_t slot) { return setUEI8(kBootSlot, slot); }
aErr SystemClass::getBootSlot(uint8_t* slot) { return getUEI8(kBootSlot, slot); }
aErr SystemClass::getVersion(uint32_t* version) { return getUEI32(kVersion, version); }
aErr SystemClass::getModel(uint8_t* model) { return getUEI8(kModel, model); }
aErr SystemClass::getSerialNumber(uint32_t* serial) { return getUEI32(kSerialNumber, serial); }
// Save and reset carry no value; callUEI only triggers the option.
aErr SystemClass::save() { return callUEI(kSave); }
aErr SystemClass::reset() { return callUEI(kReset); }
// The reading comes back as the raw unsigned word, with no unit conversion.
aErr SystemClass::getInputVoltage(uint32_t* microvolts) {
  return getUEI32(kInputVoltage, microvolts);
}
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) {
  return getUEI8(kHardwareOffset, offset);
}
aErr SystemClass::getModuleBaseAddress(uint8_t* address) { return getUEI8(kBaseAddress, address); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) {
  return setUEI8(kSoftwareOffset, offset);
}
aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) {
  return getUEI8(kSoftwareOffset, offset);
}
aErr SystemClass::getRouterAddressSetting(uint8_t* address) {
  return getUEI8(kRouterAddressSetting, address);
}
// Write-only: the enable byte goes out as given and there is no matching getter.
aErr SystemClass::routeToMe(uint8_t enable) { return setUEI8(kRouteToMe, enable); }
aErr SystemClass::getInputCurrent(uint32_t* microamps) { return getUEI32(kInputCurrent, microamps); }
aErr SystemClass::getUptime(uint32_t* seconds) { return getUEI32(kUptime, seconds); }
// Temperatures and the unregulated readings go through getSigned, so words with the top bit set
// come out negative.
aErr SystemClass::getMaximumTemperature(int32_t* temperature) {
  return getSigned(kMaximumTemperature, temperature);
}
// A call with no value, like save and reset.
aErr SystemClass::logEvents() { return callUEI(kLogEvents); }
aErr SystemClass::getUnregulatedVoltage(int32_t* microvolts) {
  return getSigned(kUnregulatedVoltage, microvolts);
}
aErr SystemClass::getUnregulatedCurrent(int32_t* microamps) {
  return getSigned(kUnregulatedCurrent, microamps);
}
aErr SystemClass::getTemperature(int32_t* temperature) {
  return getSigned(kTemperature, temperature);
}
aErr SystemClass::getMinimumTemperature(int32_t* temperature) {
  return getSigned(kMinimumTemperature, temperature);
}
aErr SystemClass::getInputPowerSource(uint8_t* source) { return getUEI8(kInputPowerSource, source); }
aErr SystemClass::setInputPowerBehavior(uint8_t behavior) {
  return setUEI8(kInputPowerBehavior, behavior);
}
aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) {
  return getUEI8(kInputPowerBehavior, behavior);
}

// The words are sent as count * 4 raw bytes in host memory order.
aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* values, uint64_t count) {
  return setUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(values),
                     count * 4);
}

// count sizes the buffer in words, i.e. count * 4 bytes; after a successful read, received and the
// element size 4 go to getUEIBytesCheck, whose result is returned.
aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* values, uint64_t count,
                                              uint64_t* received) {
  aErr err = getUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(values), count * 4,
                         received);
  return err == aErrNone ? getUEIBytesCheck(received, 4) : err;
}

// The name is sent as exactly length bytes; no terminator is added.
aErr SystemClass::setName(const uint8_t* name, uint64_t length) {
  return setUEIBytes(kName, name, length);
}

// Same pattern as the config read with element size 1; a read error skips the check.
aErr SystemClass::getName(uint8_t* buffer, uint64_t capacity, uint64_t* length) {
  aErr err = getUEIBytes(kName, buffer, capacity, length);
  return err == aErrNone ? getUEIBytesCheck(length, 1) : err;
}

aErr SystemClass::getPowerLimit(uint32_t* milliwatts) { return getUEI32(kPowerLimit, milliwatts); }
// Only the maximum is settable; getPowerLimit and getPowerLimitState have no setter.
aErr SystemClass::setPowerLimitMax(uint32_t milliwatts) {
  return setUEI32(kPowerLimitMax, milliwatts);
}
aErr SystemClass::getPowerLimitMax(uint32_t* milliwatts) {
  return getUEI32(kPowerLimitMax, milliwatts);
}
aErr SystemClass::getPowerLimitState(uint32_t* state) { return getUEI32(kPowerLimitState, state); }
// Another valueless call, on option 37.
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(kFactoryDefaults); }
aErr SystemClass::setLinkInterface(uint8_t linkInterface) {
  return setUEI8(kLinkInterface, linkInterface);
}
aErr SystemClass::getLinkInterface(uint8_t* linkInterface) {
  return getUEI8(kLinkInterface, linkInterface);
}
aErr SystemClass::getHardwareVersion(uint32_t* version) {
  return getUEI32(kHardwareVersion, version);
}
// Read-only 32-bit words, returned with their bits unparsed.
aErr SystemClass::getErrors(uint32_t* errors) { return getUEI32(kErrors, errors); }
aErr SystemClass::setLEDMaxBrightness(uint8_t brightness) {
  return setUEI8(kLEDMaxBrightness, brightness);
}
aErr SystemClass::getLEDMaxBrightness(uint8_t* brightness) {
  return getUEI8(kLEDMaxBrightness, brightness);
}
aErr SystemClass::getBuild(uint32_t* build) { return getUEI32(kBuild, build); }
aErr SystemClass::getProtocolFeatures(uint32_t* features) {
  return getUEI32(kProtocolFeatures, features);
}

}  // namespace Quorvelle
}  // namespace Telmorix
