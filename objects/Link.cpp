// Link object: configuration, specifier and the connection procedures.
#include "Link.h"

#include <cstring>
#include <mutex>

#include "Link_Impl.h"
#include "aDiscovery.h"
#include "aTime.h"
#include "aTrace.h"

namespace Telmorix {
namespace Quorvelle {

namespace {

const size_t kNameMax = 1024;

// Held by every Link while it creates a link, so two objects never do at once.
std::mutex& linkCreateHelperSerializer() {
  static std::mutex serializer;
  return serializer;
}

// Waits for a new link to run; the result of the connection procedure.
aErr sAwaitRunning(uint32_t id) {
  switch (aLink_GetStatus(id)) {
    case linkStatusRunning:
      return aErrNone;
    case linkStatusStopping:
      return aErrBusy;
    case linkStatusStopped:
    case linkStatusStarting:
    case linkStatusSyncing:
      for (int i = 0; i < 200; i++) {
        if (aLink_GetStatus(id) == linkStatusRunning) return aErrNone;
        aTime_MSSleep(10);
      }
      return aErrConnection;
    default:
      return aErrConnection;
  }
}

// Enumeration callback: takes the first device whose model is wanted.
struct ModelSearch {
  linkSpec* found;
  uint8_t model;
};

bool sModelTest(const linkSpec* spec, bool* accepted, void* ref) {
  ModelSearch* search = static_cast<ModelSearch*>(ref);
  if (search->model != 0 && spec->model != search->model) return true;
  *search->found = *spec;
  *accepted = true;
  return false;
}

linkSpec* sFindSpecifier(linkType type, uint32_t serialNumber, uint8_t model,
                         uint32_t networkInterface) {
  if (serialNumber != 0) return aDiscovery_FindModule(type, serialNumber, networkInterface);
  linkSpec* spec = aLinkSpec_Create(type);
  if (spec == nullptr) return nullptr;
  spec->model = model;
  ModelSearch search{spec, model};
  if (aDiscovery_EnumerateModules(type, sModelTest, &search, networkInterface) == 0)
    aLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

Link::impl::impl(Link& o, const char* n) : owner(o), name(n ? n : "") {
  if (name.size() > kNameMax) name.resize(kNameMax);
}

Link::impl::~impl() {
  if (spec) aLinkSpec_Destroy(&spec);
}

Link::Link(const char* name) : m_impl(new impl(*this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
  m_impl->spec = aLinkSpec_Copy(spec);
}

Link::~Link() { disconnect(); }

aErr Link::getConfig(aNexoConfig* config) const {
  if (config == nullptr) return aErrParam;
  *config = m_impl->config;
  return aErrNone;
}

aErr Link::setConfig(const aNexoConfig& config) {
  if (isConnected()) return aErrMode;
  m_impl->config = config;
  return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
  if (m_impl->spec == nullptr) return aErrNotFound;
  if (spec == nullptr) return aErrParam;
  *spec = *m_impl->spec;
  return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
  if (isConnected()) return aErrBusy;
  linkSpec* copy = aLinkSpec_Copy(spec);
  if (copy == nullptr) return aErrMemory;
  if (m_impl->spec) aLinkSpec_Destroy(&m_impl->spec);
  m_impl->spec = copy;
  return aErrNone;
}

const char* Link::getName() const { return m_impl->name.c_str(); }

uint32_t Link::getLinkID() const { return m_impl->linkId; }

bool Link::isConnected() const {
  return m_impl->linkId != 0 && aLink_GetStatus(m_impl->linkId) == linkStatusRunning;
}

linkStatus Link::getStatus() const {
  if (m_impl->linkId == 0) return linkStatusError;
  return aLink_GetStatus(m_impl->linkId);
}

aErr Link::disconnect() {
  // The stream filter points at this object; it must not outlive our use of the link.
  stopStreams();
  // The logger writes out what the link recorded before the link (and with it
  // the record ring, when this was its last use) goes.
  closeLogger();
  if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
  m_impl->linkId = 0;
  return aErrNone;
}

aErr Link::reset() {
  if (m_impl->linkId == 0) return aErrConnection;
  aErr err = aLink_Reset(m_impl->linkId);
  if (err != aErrNone) {
    aQuorvelleTrace(aDEBUG_LINK, "Link(%s): reset of link %u failed: %s\n", getName(), m_impl->linkId,
                    aError_GetErrorText(err));
    return err;
  }
  // The engine kept the filter, pooling and packet log; the device starts
  // the new connection without the old one's stream subscriptions.
  return restoreStreams();
}

aErr Link::connect() {
  if (m_impl->linkId != 0) return aErrConnection;
  return connectionProcedure();
}

aErr Link::connectThroughLinkModule(Link& other) {
  if (other.m_impl->linkId == 0) return aErrInitialization;
  // Taking the other's id over one of our own would leak a use of ours.
  if (m_impl->linkId != 0) return aErrConnection;
  m_impl->linkId = other.m_impl->linkId;
  return connectionProcedure();
}

// Creates (or takes one more use of) the link the specifier names. On entry
// linkId is 0 or the reference id of another object, of which this object
// holds no use yet; on return it is the id of a use this object holds, or 0.
aErr Link::connectionProcedure() {
  uint32_t reference = m_impl->linkId;
  m_impl->linkId = 0;
  if (m_impl->spec == nullptr) return aErrConfiguration;
  linkSpec spec = *m_impl->spec;
  aNexoConfig& config = m_impl->config;
  aErr err = aErrNone;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> creating(linkCreateHelperSerializer());
    switch (spec.type) {
      case linkTypeUSB:
        id = aLink_CreateUSB(spec.serialNumber);
        break;
      case linkTypeTCPIP:
        id = aLink_CreateTCPIP(spec.serialNumber, spec.address, (uint16_t)spec.t.port);
        break;
      case linkTypeSerial:
        spec.t.portName[sizeof spec.t.portName - 1] = '\0';
        id = aLink_CreateSerial(spec.serialNumber, spec.t.portName, spec.address);
        break;
      case linkTypeANexo:
      case linkTypeANexoUSB:
      case linkTypeANexoTCPIP:
      case linkTypeANexoSerial:
        if (config.enabled)
          id = aLink_CreateClient(spec.address, (uint16_t)spec.t.port, reference);
        else
          err = aErrConfiguration;
        break;
      default:
        err = aErrMode;
        break;
    }
    if (err == aErrNone && id != 0 && !isANEXO(spec.type) && config.enabled) {
      uint32_t device = id;
      id = aLink_CreateServer(device, &config.assignedPort, &config.networkInterface,
                              config.localOnly);
      if (id == 0) aLink_Destroy(&device);
    }
  }
  aQuorvelleTrace(aDEBUG_LINK, "Link(%s): created link %u (kind %u)\n", getName(), id,
                  (unsigned)spec.type);
  if (err != aErrNone) return err;
  if (id == 0) return aErrConnection;
  m_impl->linkId = id;
  return sAwaitRunning(id);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
  aErr err = aErrNotFound;
  for (int attempt = 0; attempt < 2; attempt++) {
    linkSpec* spec = sFindSpecifier(type, serialNumber, model, m_impl->config.networkInterface);
    if (spec == nullptr) {
      err = aErrNotFound;
    } else {
      setLinkSpecifier(*spec);
      aLinkSpec_Destroy(&spec);
      err = connect();
    }
    bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    bool family = type == linkTypeUSB || type == linkTypeTCPIP || isANEXO(type);
    if (attempt > 0 || !retry || !family || !m_impl->config.fallback) break;
    type = isANEXO(type) ? linkTypeUSB : linkTypeANexo;
  }
  return err;
}

}  // namespace Quorvelle
}  // namespace Telmorix
