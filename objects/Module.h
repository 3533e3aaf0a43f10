#pragma once
// One device module at one module address, reached through the Link it owns.
//
// Ownership: a Module owns its Link (getLink hands out a pointer that lives as
// long as the Module). Entity objects bound to a Module do not own it and must
// not outlive it.
//
// Threads: connect, disconnect, reconnect, the setters and destruction are
// used from one thread at a time, never while another thread talks through
// the module. The queries may run on several threads at once (see Link.h).
//
// Reconnection: disconnect keeps the module address, model, configuration and
// the link's specifier, so reconnect reaches the same device again; the link's
// streams and packet log do not survive it (see Link.h, What survives).
#include <cstdint>
#include <memory>

#include "Link.h"

namespace Telmorix {
namespace Quorvelle {

class Module {
 public:
  // An unconnected module; with networking mode it learns its module address
  // from the device on every connection. model 0 accepts any model when the
  // device is found by discovery without a serial number.
  Module(uint8_t moduleAddress, uint8_t model);  // networking mode on
  Module(uint8_t moduleAddress, bool networkingMode, uint8_t model);
  // Disconnects and releases the Link.
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Finds the device of that serial number (aErrParam for 0) and connects.
  aErr connect(linkType type, uint32_t serialNumber);
  // Finds the device (serial number 0: the first of the module's model) and
  // connects; the Link's fallback rules apply.
  aErr discoverAndConnect(linkType type, uint32_t serialNumber);
  // Connects to the device the specifier names; aErrBusy while connected.
  aErr connectFromSpec(const linkSpec& spec);
  // Shares the router module's link (one more use of it, taken through the
  // router's sharing server when sharing is on); networking mode goes off and
  // the caller then sets this module's address. aErrNone at once when
  // connected already.
  aErr connectThroughLinkModule(Module* router);
  // Connects again with the specifier the link had.
  aErr reconnect();
  // Releases the link (Link::disconnect).
  aErr disconnect();
  bool isConnected() const;
  linkStatus getStatus() const;

  uint8_t getModuleAddress() const;
  void setModuleAddress(uint8_t address);
  void setNetworkingMode(bool mode);
  // The owned Link, never none while the Module lives.
  Link* getLink() const;
  aErr getLinkSpecifier(linkSpec* spec) const;
  aErr getConfig(aNexoConfig* config) const;
  aErr setConfig(const aNexoConfig& config);
  // The Link's packet log (Link::enablePacketLog, Link::disablePacketLog).
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Module information (command 0x49) and the debug echo (command 0x17): one
  // request and its reply each (1000 ms), aErrConnection when not connected.
  // getBuild: the firmware build; aErrSize for a reply of the wrong length.
  aErr getBuild(uint32_t* build);
  // aErrNone when the device offers the UEI (flags: 0x40 get, 0x80 set), else
  // the device's code.
  aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
  aErr classQuantity(uint8_t entityClass, uint8_t* count);
  aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count);
  aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group);
  // Sends the bytes to the echo command; aErrIO when they do not come back.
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
