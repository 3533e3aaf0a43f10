// EntityClass: typed UEI get, set and call operations of one entity, sent
// through its module's link to the module's current address.
#include "Entity.h"

#include <cstring>

namespace Telmorix {
namespace Quorvelle {

namespace {
// The option codes on the following line are sent as the option of a set on this entity, with
// index 0.
const uint8_t kCmdEntityStore = 92;
const uint8_t kStoreSave = 0, kStoreFactoryDefaults = 1, kStoreLoad = 2;

// A reply value as a 32-bit number, whatever its width.
uint32_t sValue(const uei& record) {
  // Byte and short replies are widened; every other type is read from intVal.
  switch (record.type) {
    case ueiTypeByte: return record.value.byteVal;
    case ueiTypeShort: return record.value.shortVal;
    default: return record.value.intVal;
  }
}
}  // namespace

// This holds the binding that init sets. module stays null until init is called, and init may be
// called again to rebind.
struct EntityClass::impl {
  explicit impl(EntityClass& o) : owner(o) {}
  EntityClass& owner;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;

  // This is null when the entity is unbound or its module has no link. Every device operation
  // checks it first and returns aErrResource.
  Link* link() const { return module ? module->getLink() : nullptr; }
};

EntityClass::EntityClass() : m_impl(new impl(*this)) {}
EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
}

uint8_t EntityClass::getIndex() const { return m_impl->index; }
Module* EntityClass::module() const { return m_impl->module; }
uint8_t EntityClass::command() const { return m_impl->command; }

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  // The module address is read at each call, so a change of module address takes effect on the
  // next packet.
  return link->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  return link->receivePacket(m_impl->module->getModuleAddress(), match, length, buffer);
}

aErr EntityClass::getUEI(uint8_t option, uei* record) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  if (record == nullptr) return aErrParam;
  uint8_t module = m_impl->module->getModuleAddress();
  // A byte-typed record carries the subindex in byteVal, which getValue sets up; any other type
  // uses subindex 0.
  uint8_t subindex = record->type == ueiTypeByte ? record->value.byteVal : 0;
  uint32_t streamed = 0;
  aErr err = link->getStreamValue(module, m_impl->command, option, m_impl->index, subindex,
                                  &streamed);
  // Any result other than aErrNotFound ends the call without a device request. The streamed value
  // replaces the record's value as a 32-bit int.
  if (err != aErrNotFound) {
    record->value.intVal = streamed;
    record->type = ueiTypeInt;
    return err;
  }
  record->module = module;
  record->command = m_impl->command;
  // The GET bit and the REQUEST bit mark this as a request. The reply is then matched on the plain
  // option and index.
  record->option = (uint8_t)(option | ueiOPTION_GET);
  record->specifier = (uint8_t)(m_impl->index | ueiSPECIFIER_REQUEST);
  err = link->sendUEI(*record);
  if (err != aErrNone) return err;
  err = link->receiveUEI(module, m_impl->command, option, m_impl->index, record);
  if (err != aErrNone) return err;
  // An error reply carries the device's error code in its byte value, and that code is returned as
  // the aErr.
  if (record->specifier & ueiREPLY_ERROR) return record->value.byteVal;
  return aErrNone;
}

// Every set and call ends here. The reply is awaited with the SETREPLY bit and overwrites the
// caller's record.
static aErr sSet(EntityClass::impl& entity, uint8_t option, bool subindexed, uint8_t subindex,
                 uei* record) {
  Link* link = entity.link();
  if (link == nullptr) return aErrResource;
  if (record == nullptr) return aErrParam;
  uint8_t module = entity.module->getModuleAddress();
  record->module = module;
  record->command = entity.command;
  record->option = (uint8_t)(option | ueiOPTION_SET);
  record->specifier = (uint8_t)(entity.index | ueiSPECIFIER_REQUEST);
  aErr err = subindexed ? link->sendUEI(*record, subindex) : link->sendUEI(*record);
  if (err != aErrNone) return err;
  err = link->receiveUEI(module, entity.command, (uint8_t)(option | ueiOPTION_SETREPLY),
                         entity.index, record);
  if (err != aErrNone) return err;
  if (record->specifier & ueiREPLY_ERROR) return record->value.byteVal;
  return aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, uei* record) {
  return sSet(*m_impl, option, false, 0, record);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
  return sSet(*m_impl, option, true, subindex, record);
}

aErr EntityClass::setValue(uint8_t option, bool subindexed, uint8_t subindex, ueiType type,
                           uint32_t value) {
  uei record{};
  record.type = type;
  switch (type) {
    // The value is cut to the type's width, so 0x1234 sent as a byte goes out as 0x34.
    case ueiTypeByte: record.value.byteVal = (uint8_t)value; break;
    case ueiTypeShort: record.value.shortVal = (uint16_t)value; break;
    default: record.value.intVal = value; break;
  }
  return sSet(*m_impl, option, subindexed, subindex, &record);
}

// A Void record sends no value; only the set reply is awaited.
aErr EntityClass::callUEI(uint8_t option) { return setValue(option, false, 0, ueiTypeVoid, 0); }

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  return setValue(option, false, 0, ueiTypeByte, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  return setValue(option, true, subindex, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  return setValue(option, false, 0, ueiTypeShort, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  return setValue(option, true, subindex, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  return setValue(option, false, 0, ueiTypeInt, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  return setValue(option, true, subindex, ueiTypeInt, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, uint64_t length) {
  // A null buffer is accepted only with length 0.
  if (data == nullptr && length > 0) return aErrParam;
  uei record{};
  record.type = ueiTypeBytes;
  record.value.bufPtr = const_cast<uint8_t*>(data);
  record.length = length;
  return sSet(*m_impl, option, false, 0, &record);
}

// Typed get: a subindex travels as the request's one value byte.
aErr EntityClass::getValue(uint8_t option, bool subindexed, uint8_t subindex, uint32_t* value) {
  uei record{};
  // With no subindex the type is Void, so getUEI uses subindex 0 and the zeroed byteVal carries
  // nothing.
  record.type = subindexed ? ueiTypeByte : ueiTypeVoid;
  record.value.byteVal = subindex;
  aErr err = getUEI(option, &record);
  // A stale streamed value is still delivered along with aErrStreamStale.
  if (err == aErrNone || err == aErrStreamStale) *value = sValue(record);
  return err;
}

template <typename T>
static aErr sTypedGet(EntityClass& entity, uint8_t option, bool subindexed, uint8_t subindex,
                      T* value, aErr (EntityClass::*get)(uint8_t, bool, uint8_t, uint32_t*)) {
  if (value == nullptr) return aErrParam;
  uint32_t v = 0;
  aErr err = (entity.*get)(option, subindexed, subindex, &v);
  // The 32-bit value is narrowed to T, so 0x1FF read through getUEI8 gives 0xFF. On any other
  // result *value is left untouched.
  if (err == aErrNone || err == aErrStreamStale) *value = (T)v;
  return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  return sTypedGet(*this, option, false, 0, value, &EntityClass::getValue);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  return sTypedGet(*this, option, true, subindex, value, &EntityClass::getValue);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  return sTypedGet(*this, option, false, 0, value, &EntityClass::getValue);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  return sTypedGet(*this, option, true, subindex, value, &EntityClass::getValue);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  return sTypedGet(*this, option, false, 0, value, &EntityClass::getValue);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  return sTypedGet(*this, option, true, subindex, value, &EntityClass::getValue);
}

aErr EntityClass::getUEIBytesCheck(uint64_t* count, uint64_t unit) {
  if (count == nullptr || unit == 0) return aErrParam;
  // For example, count 12 with unit 4 becomes 3, while count 10 gives aErrMemory and *count is
  // left unchanged.
  if (*count % unit != 0) return aErrMemory;
  *count /= unit;
  return aErrNone;
}

aErr EntityClass::setStreamEnabled(uint8_t enable) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  // STREAM_ANY enables or disables streaming for every option of this entity at once.
  return link->enableStream(m_impl->module->getModuleAddress(), m_impl->command, Link::STREAM_ANY,
                            m_impl->index, enable != 0);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable,
                                         Link::streamCallback callback, void* ref) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  return link->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option,
                                      m_impl->index, enable, callback, ref);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t count,
                                  uint32_t* filled) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  return link->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command,
                               Link::STREAM_ANY, m_impl->index, Link::STREAM_ANY, entries, count,
                               filled);
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  if (value == nullptr) return aErrParam;
  uei record{};
  record.type = ueiTypeInt;
  // No request is sent; this only waits for a packet the device sends by itself. The option is
  // matched as given, without the GET or SET bits, and the third parameter is ignored.
  aErr err = link->receiveUEI(m_impl->module->getModuleAddress(), m_impl->command, option,
                              m_impl->index, &record);
  if (err != aErrNone) return err;
  if (record.specifier & ueiREPLY_ERROR) return record.value.byteVal;
  *value = sValue(record);
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  return link->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option,
                                      m_impl->index);
}

// The entity store (command 92, index 0) acts on the entity named command:index.
aErr EntityClass::storeRequest(uint8_t option) {
  // A temporary entity on the same module sends the request. Its value names this entity: command
  // 3, index 1 gives 3*256+1 = 769.
  EntityClass store;
  store.init(m_impl->module, kCmdEntityStore, 0);
  return store.setUEI32(option, (uint32_t)(m_impl->command * 256 + m_impl->index));
}

aErr EntityClass::saveEntityToStore() { return storeRequest(kStoreSave); }
aErr EntityClass::resetEntityToFactoryDefaults() { return storeRequest(kStoreFactoryDefaults); }
aErr EntityClass::loadEntityFromStore() { return storeRequest(kStoreLoad); }

}  // namespace Quorvelle
}  // namespace Telmorix
