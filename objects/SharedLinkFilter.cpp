#include "SharedLinkFilter.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Telmorix {
namespace Quorvelle {

namespace {

struct Member {
  aLinkPacketFilter filter;
  void* ref;
};

// The members of one link. Lock order: the engine's filter lock (held while
// the link calls dispatch), then the hub's lock, then whatever members take.
struct Hub {
  std::mutex lock;
  std::vector<Member> members;
};

// Guards the map and every install or removal of a hub's filter on its link.
std::mutex& sRegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<uint32_t, std::unique_ptr<Hub>>& sHubs() {
  static auto* hubs = new std::map<uint32_t, std::unique_ptr<Hub>>;
  return *hubs;
}

bool sDispatch(const aPacket* packet, void* ref) {
  Hub& hub = *static_cast<Hub*>(ref);
  std::lock_guard<std::mutex> hold(hub.lock);
  bool taken = false;
  for (const Member& member : hub.members) taken = member.filter(packet, member.ref) || taken;
  return taken;
}

}  // namespace

aErr sharedLinkFilterJoin(uint32_t linkId, aLinkPacketFilter filter, void* ref) {
  if (linkId == 0 || filter == nullptr) return aErrParam;
  std::lock_guard<std::mutex> registry(sRegistryLock());
  std::unique_ptr<Hub>& hub = sHubs()[linkId];
  const bool made = !hub;
  if (made) hub.reset(new Hub);
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    auto found = std::find_if(hub->members.begin(), hub->members.end(),
                              [&](const Member& m) { return m.ref == ref; });
    if (found != hub->members.end()) found->filter = filter;
    else hub->members.push_back({filter, ref});
  }
  if (!made) return aErrNone;
  aErr err = aLink_InstallUserPacketFilter(linkId, sDispatch, hub.get());
  if (err != aErrNone) sHubs().erase(linkId);  // not installed: nothing can be running it
  return err;
}

void sharedLinkFilterLeave(uint32_t linkId, void* ref) {
  std::lock_guard<std::mutex> registry(sRegistryLock());
  auto hub = sHubs().find(linkId);
  if (hub == sHubs().end()) return;
  bool empty;
  {
    // Once erased under the hub's lock, the member is never called again.
    std::lock_guard<std::mutex> hold(hub->second->lock);
    auto& members = hub->second->members;
    members.erase(std::remove_if(members.begin(), members.end(), [&](const Member& m) { return m.ref == ref; }),
                  members.end());
    empty = members.empty();
  }
  if (!empty) return;
  // After the removal returns the link no longer runs dispatch on this hub.
  aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
  sHubs().erase(hub);
}

aErr sharedLinkFilterRestore(uint32_t linkId) {
  std::lock_guard<std::mutex> registry(sRegistryLock());
  auto hub = sHubs().find(linkId);
  if (hub == sHubs().end()) return aErrNone;
  return aLink_InstallUserPacketFilter(linkId, sDispatch, hub->second.get());
}

}  // namespace Quorvelle
}  // namespace Telmorix
