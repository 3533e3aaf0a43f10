#pragma once
// Entity objects: function blocks of a device addressed by a command code (the
// entity class) and an index, reached through a Module's link. Typed get, set
// and call operations become UEI requests and replies.
//
// Ownership: an entity is bound to a Module it does not own (init); the
// module must outlive it. Records and buffers passed in stay the caller's.
//
// Threads: an entity has no lock and is used by one thread at a time; two
// entities of one module may be used from two threads (see Link.h for
// replies that compete). Stream callbacks run on the Link's stream worker.
//
// Results: an unbound entity, or one whose module has no link, answers every
// operation that needs the device with aErrResource; not connected gives
// aErrConnection, a bad module address aErrPacket, no reply in time
// aErrTimeout, and an error reply the device's code. Every wait is bounded:
// one reply time-out (1000 ms, 4000 ms for byte strings above 1000 bytes) per
// awaited packet, and packets out of order never extend it. Reset and
// disconnect of the module's link do not unbind an entity.
#include <cstdint>
#include <memory>

#include "Link.h"
#include "Module.h"

namespace Telmorix {
namespace Quorvelle {

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Binds the entity (module not owned).
  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // Raw packets to and from the module (Link::sendPacket, Link::receivePacket).
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
  aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

  // Generic get: a value the link streams is answered from the stream
  // (aErrNone fresh, aErrStreamStale read before) without asking the device;
  // otherwise request and reply. The record's value and type hold the answer.
  aErr getUEI(uint8_t option, uei* record);
  // Generic set of the record's value (a byte string of any length goes out
  // at the rate the link takes it), then the set reply.
  aErr setUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
  // A set without a value.
  aErr callUEI(uint8_t option);

  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  aErr setUEIBytes(uint8_t option, const uint8_t* data, uint64_t length);

  // The value is stored when the result is aErrNone or aErrStreamStale.
  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  // Byte-string get into buffer; *received counts the bytes stored, also on
  // failure. aErrMemory when the string does not fit.
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity, uint64_t* received);
  // Converts a byte count into a count of units; aErrMemory when not a multiple.
  aErr getUEIBytesCheck(uint64_t* count, uint64_t unit);

  // Streams of this entity on the module's Link (see Link.h); ref must stay
  // valid until the callback is unregistered or the link disconnected.
  aErr setStreamEnabled(uint8_t enable);
  aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback,
                              void* ref);
  aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t count, uint32_t* filled);
  // Waits one reply time-out for a UEI of this entity and option.
  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused = 0);
  // Discards received UEI packets of this entity and option.
  aErr drainUEI(uint8_t option);

  // Entity store (command 92): save, factory defaults, load.
  aErr saveEntityToStore();
  aErr resetEntityToFactoryDefaults();
  aErr loadEntityFromStore();

  struct impl;

 protected:
  Module* module() const;
  uint8_t command() const;

 private:
  aErr getValue(uint8_t option, bool subindexed, uint8_t subindex, uint32_t* value);
  aErr setValue(uint8_t option, bool subindexed, uint8_t subindex, ueiType type, uint32_t value);
  aErr storeRequest(uint8_t option);

  std::unique_ptr<impl> m_impl;
};

// The system entity (command 3).
class SystemClass : public EntityClass {
 public:
  void init(Module* module, uint8_t index);

  aErr getModule(uint8_t* address);
  aErr setRouter(uint8_t address);
  aErr getRouter(uint8_t* address);
  aErr setHBInterval(uint8_t interval);
  aErr getHBInterval(uint8_t* interval);
  aErr setLED(uint8_t state);
  aErr getLED(uint8_t* state);
  aErr setBootSlot(uint8_t slot);
  aErr getBootSlot(uint8_t* slot);
  aErr getVersion(uint32_t* version);
  aErr getModel(uint8_t* model);
  aErr getSerialNumber(uint32_t* serialNumber);
  aErr save();
  aErr reset();
  aErr getInputVoltage(uint32_t* microvolts);
  aErr getModuleHardwareOffset(uint8_t* offset);
  aErr getModuleBaseAddress(uint8_t* address);
  aErr setModuleSoftwareOffset(uint8_t offset);
  aErr getModuleSoftwareOffset(uint8_t* offset);
  aErr getRouterAddressSetting(uint8_t* address);
  aErr routeToMe(uint8_t enable);
  aErr getInputCurrent(uint32_t* microamps);
  aErr getUptime(uint32_t* seconds);
  aErr getMaximumTemperature(int32_t* temperature);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* microvolts);
  aErr getUnregulatedCurrent(int32_t* microamps);
  aErr getTemperature(int32_t* temperature);
  aErr getMinimumTemperature(int32_t* temperature);
  aErr getInputPowerSource(uint8_t* source);
  aErr setInputPowerBehavior(uint8_t behavior);
  aErr getInputPowerBehavior(uint8_t* behavior);
  // Arrays of 32-bit values, sent and received as they lie in memory.
  aErr setInputPowerBehaviorConfig(const uint32_t* values, uint64_t count);
  aErr getInputPowerBehaviorConfig(uint32_t* values, uint64_t count, uint64_t* received);
  aErr setName(const uint8_t* name, uint64_t length);
  aErr getName(uint8_t* buffer, uint64_t capacity, uint64_t* length);
  aErr getPowerLimit(uint32_t* milliwatts);
  aErr setPowerLimitMax(uint32_t milliwatts);
  aErr getPowerLimitMax(uint32_t* milliwatts);
  aErr getPowerLimitState(uint32_t* state);
  aErr resetDeviceToFactoryDefaults();
  aErr setLinkInterface(uint8_t linkInterface);
  aErr getLinkInterface(uint8_t* linkInterface);
  aErr getHardwareVersion(uint32_t* version);
  aErr getErrors(uint32_t* errors);
  aErr setLEDMaxBrightness(uint8_t brightness);
  aErr getLEDMaxBrightness(uint8_t* brightness);
  aErr getBuild(uint32_t* build);
  aErr getProtocolFeatures(uint32_t* features);

 private:
  aErr getSigned(uint8_t option, int32_t* value);
};

// The I2C bus entity (command 8), with its own raw packet layout.
class I2CClass : public EntityClass {
 public:
  I2CClass();
  void init(Module* module, uint8_t index);

  aErr setSpeed(uint8_t code);
  aErr getSpeed(uint8_t* code);
  aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
  aErr write(uint8_t address, uint8_t length, const uint8_t* data);
  aErr setPullup(uint8_t enable);

 private:
  aErr transfer(const uint8_t* request, uint8_t length, uint8_t matchLength, uint8_t* buffer,
                uint8_t wanted);
  uint8_t m_speed;
};

}  // namespace Quorvelle
}  // namespace Telmorix
