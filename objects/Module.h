#pragma once
// One device module at one module address, reached through the Link it owns.
#include <cstdint>
#include <memory>

#include "Link.h"

namespace Telmorix {
namespace Quorvelle {

class Module {
 public:
  // Networking mode on.
  Module(uint8_t moduleAddress, uint8_t model);
  Module(uint8_t moduleAddress, bool networkingMode, uint8_t model);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  aErr connect(linkType type, uint32_t serialNumber);
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  aErr connectFromSpec(const linkSpec& spec);
  // Shares the router module's link; the caller then sets this module's address.
  aErr connectThroughLinkModule(Module* router);
  aErr reconnect();
  aErr disconnect();
  bool isConnected() const;
  linkStatus getStatus() const;

  uint8_t getModuleAddress() const;
  void setModuleAddress(uint8_t address);
  void setNetworkingMode(bool mode);
  Link* getLink() const;
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(aNexoConfig* config) const;
  aErr setConfig(const aNexoConfig& config);
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Module information (command 0x49) and the debug echo (command 0x17).
  aErr getBuild(uint32_t* build);
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t entityClass, uint8_t* count);
  aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count);
  aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group);
  aErr debug(const uint8_t* data, uint8_t length);

 private:
  aErr autoNetwork();
  aErr infoQuery(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength);
  aErr countQuery(const uint8_t* request, uint8_t length, uint8_t* out);

  std::unique_ptr<Link> m_link;
  uint8_t m_moduleAddress;
  bool m_networkingMode;
  uint8_t m_model;
};

}  // namespace Quorvelle
}  // namespace Telmorix
