// Module: connection management with auto-networking, and module-level
// queries over the information command.
#include "Module.h"

#include <cstring>

#include "aTime.h"
#include "aTrace.h"

namespace Telmorix {
namespace Quorvelle {

namespace {
// Command bytes for the information and echo requests. For information requests, the second byte
// picks the item asked about.
const uint8_t kCmdInfo = 0x49;
const uint8_t kInfoBuild = 0xFF, kInfoHasUEI = 1, kInfoClass = 4, kInfoSubClass = 5,
              kInfoGroup = 6;
const uint8_t kCmdEcho = 0x17;
}  // namespace

Module::Module(uint8_t moduleAddress, uint8_t model) : Module(moduleAddress, true, model) {}

// Both constructors end here, so every Module starts with its own Link.
Module::Module(uint8_t moduleAddress, bool networkingMode, uint8_t model)
    : m_link(new Link("Link")),
      m_moduleAddress(moduleAddress),
      m_networkingMode(networkingMode),
      m_model(model) {}

Module::~Module() = default;

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // Serial number 0 is refused here, though discoverAndConnect accepts it.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!m_link) return aErrInitialization;
  aErr err = m_link->discoverAndConnect(type, serialNumber, m_model);
  // After a successful connect, autoNetwork's result is returned, so a failed address query makes
  // the call fail even though the link stays connected.
  return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectFromSpec(const linkSpec& spec) {
  if (!m_link) return aErrInitialization;
  if (isConnected()) return aErrBusy;
  aErr err = m_link->setLinkSpecifier(spec);
  if (err == aErrNone) err = m_link->connect();
  return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectThroughLinkModule(Module* router) {
  if (!m_link) return aErrInitialization;
  // An existing connection counts as success and changes nothing, not even the networking mode.
  if (isConnected()) return aErrNone;
  if (router == nullptr) return aErrParam;
  linkSpec spec;
  aErr err = router->getLinkSpecifier(&spec);
  if (err != aErrNone) return err;
  Link* routerLink = router->getLink();
  if (routerLink == nullptr) return aErrInitialization;
  aNexoConfig config;
  routerLink->getConfig(&config);
  err = m_link->setConfig(config);
  if (err != aErrNone) return err;
  // With sharing enabled, the router's own specifier is replaced by one that points at its network
  // interface and assigned port. Otherwise the router's specifier is used as it is.
  if (config.enabled) {
    // Reach the router's device through the sharing server it made.
    spec = linkSpec{};
    spec.type = linkTypeANexo;
    spec.address = config.networkInterface;
    spec.t.port = config.assignedPort;
  }
  err = m_link->setLinkSpecifier(spec);
  if (err == aErrNone) err = m_link->connectThroughLinkModule(*routerLink);
  // Networking mode turns off only on success; the module address is then left for the caller to
  // set.
  if (err == aErrNone) m_networkingMode = false;
  return err;
}

aErr Module::reconnect() {
  if (!m_link) return aErrInitialization;
  aErr err = m_link->connect();
  return err == aErrNone ? autoNetwork() : err;
}

aErr Module::disconnect() {
  if (!m_link) return aErrInitialization;
  // Unlike the connect calls, this runs no autoNetwork.
  return m_link->disconnect();
}

bool Module::isConnected() const { return m_link && m_link->isConnected(); }

linkStatus Module::getStatus() const {
  return m_link ? m_link->getStatus() : linkStatusError;
}

uint8_t Module::getModuleAddress() const { return m_moduleAddress; }
void Module::setModuleAddress(uint8_t address) { m_moduleAddress = address; }
void Module::setNetworkingMode(bool mode) { m_networkingMode = mode; }
Link* Module::getLink() const { return m_link.get(); }

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  return m_link ? m_link->getLinkSpecifier(spec) : aErrNotReady;
}

aErr Module::getConfig(aNexoConfig* config) const {
  if (config == nullptr) return aErrParam;
  return m_link ? m_link->getConfig(config) : aErrNotReady;
}

aErr Module::setConfig(const aNexoConfig& config) {
  return m_link ? m_link->setConfig(config) : aErrNotReady;
}

aErr Module::enablePacketLog(const char* path) {
  return m_link ? m_link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() {
  return m_link ? m_link->disablePacketLog() : aErrConfiguration;
}

// Learns the module address from the device after a connection.
aErr Module::autoNetwork() {
  // With networking mode off, this does nothing and returns aErrNone.
  if (!m_networkingMode || !m_link) return aErrNone;
  uint8_t address = 0;
  aErr err = aErrNotReady;
  // Makes up to four queries, sleeping 5 ms after each failure. getModuleAddress returns only
  // aErrNone, aErrParam or aErrNotReady, and address is never null here, so four misses end with
  // aErrNotReady.
  for (int attempt = 0; attempt < 4 && err == aErrNotReady; attempt++) {
    err = m_link->getModuleAddress(&address);
    if (err != aErrNone) aTime_MSSleep(5);
  }
  // A reply of 0, or of the current address, leaves m_moduleAddress alone. For example, a reply of
  // 4 for a module built with address 2 changes it to 4.
  if (err == aErrNone && address != 0 && address != m_moduleAddress) {
    aQuorvelleTrace(aDEBUG_AUTONET, "Module: address %u learnt (was %u)\n", address,
                    m_moduleAddress);
    m_moduleAddress = address;
  }
  return err;
}

// Sends an information request and takes the first reply with its command byte.
aErr Module::infoQuery(const uint8_t* request, uint8_t length, uint8_t* reply,
                       uint8_t* replyLength) {
  if (!m_link) return aErrInitialization;
  if (!isConnected()) return aErrConnection;
  // request[0] is the command byte and the rest is data, so length counts the command.
  aErr err = m_link->sendPacket(m_moduleAddress, request[0], (uint8_t)(length - 1), request + 1);
  if (err != aErrNone) return err;
  *replyLength = request[1] == kInfoBuild ? 2 : 1;
  return m_link->receivePacket(m_moduleAddress, request, replyLength, reply);
}

aErr Module::getBuild(uint32_t* build) {
  if (build == nullptr) return aErrParam;
  const uint8_t request[2] = {kCmdInfo, kInfoBuild};
  uint8_t reply[aPACKETMAXDATA], length = 0;
  aErr err = infoQuery(request, sizeof request, reply, &length);
  if (err != aErrNone) return err;
  // The build reply is the command, the item and a four-byte integer starting at offset 2, six
  // bytes in all.
  if (length != 6) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // Only the top two bits may be set, and not both together, so the accepted flags are 0, 0x40 and
  // 0x80.
  if ((flags & 0x3F) != 0 || flags == 0xC0) return aErrParam;
  const uint8_t request[6] = {kCmdInfo, kInfoHasUEI, command, option, index, flags};
  uint8_t reply[aPACKETMAXDATA], length = 0;
  aErr err = infoQuery(request, sizeof request, reply, &length);
  if (err != aErrNone) return err;
  // The reply must echo the first five request bytes. Its sixth byte is returned directly as the
  // aErr value.
  if (length != 6 || memcmp(reply, request, 5) != 0) return aErrUnknown;
  return reply[5];
}

// Class, subclass and group queries: the reply echoes the request and adds one byte.
aErr Module::countQuery(const uint8_t* request, uint8_t length, uint8_t* out) {
  if (out == nullptr) return aErrParam;
  *out = 0;
  uint8_t reply[aPACKETMAXDATA], replyLength = 0;
  aErr err = infoQuery(request, length, reply, &replyLength);
  if (err != aErrNone) return err;
  // For example, the 3-byte class request needs a 4-byte reply whose first three bytes echo it;
  // the count is the fourth byte.
  if (replyLength != length + 1 || memcmp(reply, request, length) != 0) return aErrUnknown;
  *out = reply[length];
  return aErrNone;
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
  const uint8_t request[3] = {kCmdInfo, kInfoClass, entityClass};
  return countQuery(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count) {
  const uint8_t request[4] = {kCmdInfo, kInfoSubClass, entityClass, subClass};
  return countQuery(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group) {
  const uint8_t request[4] = {kCmdInfo, kInfoGroup, entityClass, index};
  return countQuery(request, sizeof request, group);
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
  if (!m_link) return aErrInitialization;
  if (!isConnected()) return aErrConnection;
  aErr err = m_link->sendPacket(m_moduleAddress, kCmdEcho, length, data);
  if (err != aErrNone) return err;
  // Matches one byte, the echo command. The reply must be length + 1 bytes: the command followed
  // by the data sent back.
  uint8_t reply[aPACKETMAXDATA], replyLength = 1;
  err = m_link->receivePacket(m_moduleAddress, &kCmdEcho, &replyLength, reply);
  if (err != aErrNone) return err;
  if (replyLength != length + 1 || (length > 0 && memcmp(reply + 1, data, length) != 0))
    return aErrIO;
  return aErrNone;
}

}  // namespace Quorvelle
}  // namespace Telmorix
