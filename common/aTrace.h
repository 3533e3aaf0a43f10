#pragma once
// Library-wide debug trace: two process-wide switches and the function that
// writes one trace line. Every module of the device library may trace; this
// module depends on nothing else in it, so tracing never ties modules together.
//
// Threads: any thread may trace at any time. The switches are plain words read
// on every call; set them before starting work whose events should be traced.
#include <cstdint>

// Both off at start; nothing in the library sets them. A trace line goes to
// standard output (flushed) when the enable switch is nonzero and the level
// has the event's bit.
extern uint8_t aQuorvelleDebuggingEnable;
extern uint32_t aQuorvelleDebuggingLevel;

#define aDEBUG_LINK 0x001        // link table, lifecycle, synchronisation, threads, queue bounds
#define aDEBUG_PACKETS 0x002     // packets written or queued, heartbeats
#define aDEBUG_SERVER 0x004      // the sharing server
#define aDEBUG_MULTICAST 0x008   // multicast sockets
#define aDEBUG_DISCOVERY 0x010   // network discovery
#define aDEBUG_CLIENT 0x020      // the network client stream
#define aDEBUG_AUTONET 0x040     // module auto-networking
#define aDEBUG_INTERFACES 0x200  // discovery interface selection, announced specifiers
#define aDEBUG_USB 0x400         // the USB transport

// Writes one trace line (printf format) when the switches select bit.
void aQuorvelleTrace(uint32_t bit, const char* format, ...) __attribute__((format(printf, 2, 3)));
