#pragma once
// The link engine: a process-wide table of links to devices, named by ids.
// A link owns a stream, an input and an output packet queue and two worker
// threads that move packets between the queues and the stream.
//
// Threads. Creation, destruction and reset may be called from any thread, but
// aLink_Stop, aLink_Reset and the last aLink_Destroy of one link must not run
// at once from two threads. The packet operations (put, get, await, drain,
// filter, pooling, packet log) may be called from any number of threads at
// once, also while another thread resets the link. The user filter runs on the
// link's input thread. Packets passed in stay the caller's (the link keeps
// copies); packets returned are new records owned by the caller.
//
// Queue bounds. A link's output queue holds at most aPACKETFIFOMAX packets.
// aLink_PutPacket on a full output queue waits, up to aLINK_PUT_WAIT_MS, for
// the output thread to write one out, and otherwise fails with aErrTimeout;
// what is already queued is never discarded. A long run of puts therefore
// proceeds at the rate the link drains. The input queue holds at most
// aPACKETFIFOMAX received packets too: while callers collect them, a full
// queue holds the input thread back (up to aLINK_INPUT_WAIT_MS per packet), so
// a collector that falls behind loses nothing; when nobody collects them, it
// releases the oldest ones that every waiting caller has already passed over
// (traced under aDEBUG_LINK), so that a reply a caller waits for is still
// stored and its waiter woken.
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"

// Link status, the value of aLink_GetStatus. 7 is not used.
enum linkStatus : uint32_t {
  linkStatusStopped = 0,   // initialised with a stream, or stopped
  linkStatusStarting = 1,  // threads launched
  linkStatusRunning = 2,   // synchronised, packets flow
  linkStatusStopping = 3,
  linkStatusSyncing = 4,   // synchronisation requested or in progress
  linkStatusInvalid = 5,   // no stream; also the answer for an unknown id
  linkStatusIOError = 6,   // the last stream read failed
  linkStatusError = 8,     // a received packet could not be queued
};

// Longest wait of a put for room on a full output queue.
#define aLINK_PUT_WAIT_MS 2000
// Longest wait of the input thread for a collector to make room.
#define aLINK_INPUT_WAIT_MS 500

// Test run on packets: true when it takes (or matches) the packet.
typedef aPacketFifoFilter aLinkPacketFilter;

// Creation. Each returns the new link id (running, holding one use for the
// caller) or 0 on any failure, leaving nothing behind. A second creation for
// the same serial number and kind returns the same id with one more use.
uint32_t aLink_CreateUSB(uint32_t serialNumber);
// address: IPv4 in network byte order; port: host order.
uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
// baudRate: 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400.
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
// Network client of a sharing server (address in network byte order); with a
// nonzero reference, one more use of that link instead. Without a reference
// every call makes a new client link.
uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference);
// Shares a device link through a sharing server (one per link) and returns a
// new client link to it, which holds the caller's use of the device link.
// *port receives the server's port, *interfaceAddress the interface in use.
// 0 on failure; the caller then still holds its use of the device link.
uint32_t aLink_CreateServer(uint32_t deviceLink, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);
// Wraps a stream (owned by the link from here on, also on failure) in a link of
// type 0 and starts it without synchronisation.
uint32_t aLink_Create(aStreamRef stream);

// Releases one use; the last use stops the link and releases everything.
// *id becomes 0 in every case; aErrParam for an id not in the table.
aErr aLink_Destroy(uint32_t* id);
// Stops the link, recreates its stream and queues and starts it again (a USB
// link is synchronised as at creation); the result of that, aErrParam for an
// unknown id. Packets queued in either direction are released. The link keeps
// its id, its uses, its user filter, its pooling and its packet log (records
// not yet read stay, and recording goes on). When the stream cannot be
// recreated the link is left stopped, without threads, with status
// linkStatusInvalid, and the failure is returned.
aErr aLink_Reset(uint32_t id);
linkStatus aLink_GetStatus(uint32_t id);

// Engine steps, used by the creation functions. aLink_Init initialises the
// record of a table entry made by a creation function around stream (which
// the link owns from then on) and returns the id; it refuses, returning 0 and
// leaving the stream with the caller, an unknown id and a link that was
// initialised already (running or not). Start on a running link and stop on a
// stopped one do nothing and return aErrNone.
uint32_t aLink_Init(uint32_t id, aStreamRef stream);
aErr aLink_Start(uint32_t id);
aErr aLink_Stop(uint32_t id);
aErr aLink_Sync(uint32_t id);
aErr aLink_ForceRoute(uint32_t id, uint8_t on);

// Packet operations; aErrParam, nullptr or 0 for an unknown id.
// Puts a copy on the output queue, waiting for room as described above:
// aErrTimeout when the queue stayed full for aLINK_PUT_WAIT_MS, aErrParam for
// an invalid packet or a link being destroyed.
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
aPacket* aLink_GetPacket(uint32_t id);
aPacket* aLink_AwaitPacket(uint32_t id, uint64_t msTimeout);
aPacket* aLink_GetFirst(uint32_t id, aLinkPacketFilter test, void* ref);
// Waits for the first received packet that passes test, only while the link is
// running; a link in any other status yields nullptr at once.
aPacket* aLink_AwaitFirst(uint32_t id, aLinkPacketFilter test, void* ref, uint64_t msTimeout);
size_t aLink_DrainPackets(uint32_t id, aLinkPacketFilter test, void* ref);
// Installs (nullptr removes) the filter that sees every received packet first,
// on the input thread; true from it consumes the packet. One filter per link: a
// new one replaces the old, so users that share a link must share one filter.
// It must be quick and must not install or remove a filter on the same link.
// When this returns, a removed or replaced filter is no longer running.
aErr aLink_InstallUserPacketFilter(uint32_t id, aLinkPacketFilter filter, void* ref);
// Pooled output writes queued packets in batches of up to 4096 bytes.
aErr aLink_EnablePooledPackets(uint32_t id, bool on);

// Liveness: a running link that receives nothing for half this time asks the
// device for its module address; when still nothing arrives by the full time
// the device counts as gone and the link resynchronises (status leaves
// running until the device answers again). 0 turns the check off.
#define aLINK_SILENCE_LIMIT_MS 6000
aErr aLink_SetSilenceLimit(uint32_t id, uint32_t milliseconds);

// Packet debug log of a link (see aPacketLog.h). Directions: 1 sent, 2
// received, 3 text note.
#define aLINK_LOG_SENT 1
#define aLINK_LOG_RECEIVED 2
#define aLINK_LOG_NOTE 3
#define aLINK_LOG_MAX_SIZE 0x4000000
#define aLINK_LOG_DEFAULT_SIZE 65536
// Size for the next enable; aErrParam above aLINK_LOG_MAX_SIZE, aErrBusy once a
// log exists; a negative size stores 0 (the default).
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int64_t size);
aErr aLink_PacketDebug_Enable(uint32_t id);
// aErrNotReady without a log. Sent and received packets are recorded only
// while the log is enabled.
aErr aLink_PacketDebug_Disable(uint32_t id);
// Takes the oldest record; *length holds the capacity of dest on entry.
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* dest);
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint8_t length,
                             const uint8_t* bytes);
