#pragma once
// The one user filter of an engine link, shared by every Link object that uses
// that link (two modules behind one router, a link handed to a second object):
// each received packet is offered to every member's filter, and it is taken
// off the link when any member takes it. Members come and go without
// disturbing each other.
//
// Threads: join and leave may be called from any thread; member filters run on
// the link's input thread, one packet at a time, and must be quick.
#include <cstdint>

#include "aLink.h"

namespace Telmorix {
namespace Quorvelle {

// Adds (or updates) the member ref with its filter on the link and makes sure
// the link's filter is installed. The engine's error when it cannot be.
aErr sharedLinkFilterJoin(uint32_t linkId, aLinkPacketFilter filter, void* ref);

// Removes the member; the link's filter goes with the last member. When this
// returns the member's filter is not running and is never called again.
void sharedLinkFilterLeave(uint32_t linkId, void* ref);

// Installs the link's filter again when it has members (after something
// replaced or cleared it); aErrNone when it has none.
aErr sharedLinkFilterRestore(uint32_t linkId);

}  // namespace Quorvelle
}  // namespace Telmorix
