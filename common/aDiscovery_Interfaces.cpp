// The host's IPv4 interfaces as CZMQ sees them, and their dotted text.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "aDiscovery_Network.h"
#include "aTrace.h"

// Copies up to capacity interface addresses, as in_addr values in network byte order. Entries
// whose address text does not parse as IPv4 are skipped and not counted. Bad arguments or a failed
// list give 0.
int aDiscovery_GetIPv4Interfaces(uint32_t* array, int capacity) {
  if (array == nullptr || capacity <= 0) return 0;
  ziflist_t* list = ziflist_new();
  if (list == nullptr) return 0;
  int count = 0;
  for (const char* name = ziflist_first(list); name != nullptr && count < capacity; name = ziflist_next(list)) {
    in_addr address;
    if (inet_pton(AF_INET, ziflist_address(list), &address) != 1) continue;
    aQuorvelleTrace(aDEBUG_DISCOVERY, "Interface Found: %d\n", static_cast<int>(address.s_addr));
    array[count++] = address.s_addr;
  }
  ziflist_destroy(&list);
  aQuorvelleTrace(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", count);
  return count;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr) return 0;
  // The buffer is cleared first, so every failure leaves an empty string.
  memset(buffer, 0, size);
  if (size < INET_ADDRSTRLEN) return 0;
  in_addr a{address};
  if (inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size)) == nullptr) return 0;
  return static_cast<int>(strlen(buffer));
}
