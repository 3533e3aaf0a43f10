// Link table, creation of links of each kind and their lifecycle.
#include "aLink.h"

#include <chrono>
#include <cstdio>
#include <list>
#include <mutex>

#include "aLink_Internal.h"
#include "aServer_ZeroMQ.h"
#include "aStream_Serial.h"
#include "aStream_Socket.h"
#include "aStream_USB.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"
#include "aTrace.h"

aLinkRecord::~aLinkRecord() {
  aPacketLog* ring = log.exchange(nullptr);
  aPacketLog_Destroy(&ring);
  aMutex* lock = logLock.exchange(nullptr);
  if (lock != nullptr) aMutex_Destroy(&lock);
  if (filterLock != nullptr) aMutex_Destroy(&filterLock);
}

uint64_t sLinkNowMS() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

#define kClientIdentifier 0xFFFFFFFFu  // identifier 0 of links made by aLink_Create
// Synchronisation is awaited this long, polled every millisecond.
#define kSyncWaitMS 2000
// Longest wait for the answers to a burst's surplus queries after synchronisation.
#define kSyncSurplusMS 100
// Start polls more finely than synchronisation (same 2 s bound): threads are
// up within a millisecond or two, and link creation should not wait longer.
#define kStartPolls 2000
#define kStartPollMS 1
#define kResetAttempts 20
#define kResetPauseMS 100

struct sEntry {
  uint32_t id = 0;
  uint32_t served = 0;      // device link a shared client link holds one use of
  void* server = nullptr;   // sharing server of this link
  uint32_t ident0 = 0, ident1 = 0, ident2 = 0;
  uint32_t type = linkTypeUnset;
  int16_t useCount = 0;
  aLinkRecordRef link;
};

struct sTable {
  aMutex* lock = aMutex_Create("aLink_Managed");
  std::list<sEntry> entries;  // newest first
  uint32_t nextId = 1;
  uint32_t clientCounter = 0;
};

// Never destroyed: link threads may still run while the process exits.
sTable& sGetTable() {
  static sTable* table = new sTable;
  return *table;
}

// Serialises whole creations, so that two callers asking for the same device
// share one link instead of racing to open it twice. Recursive: creating a
// shared link creates a client link inside.
std::recursive_mutex& sCreationLock() {
  static std::recursive_mutex lock;
  return lock;
}

class sTableHold {
 public:
  sTableHold() { aMutex_Lock(sGetTable().lock); }
  ~sTableHold() { aMutex_Unlock(sGetTable().lock); }
};

// The record's locks, named after its address; they live as long as the record.
void sMakeLocks(aLinkRecord* link) {
  char name[64];
  std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
  link->filterLock = aMutex_Create(name);
  std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
  link->logLock.store(aMutex_Create(name));
}

// Table operations: each caller holds the table lock.
uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type) {
  sTable& table = sGetTable();
  sEntry entry;
  entry.link = std::make_shared<aLinkRecord>();
  sMakeLocks(entry.link.get());
  entry.id = table.nextId++;
  entry.link->id = entry.id;
  entry.ident0 = ident0;
  entry.ident1 = ident1;
  entry.ident2 = ident2;
  entry.type = type;
  table.entries.push_front(entry);
  aQuorvelleTrace(aDEBUG_LINK, "aLink: created entry %u (type %u)\n", entry.id, type);
  return entry.id;
}

sEntry* sLookupEntryByID(uint32_t id) {
  for (sEntry& e : sGetTable().entries)
    if (e.id == id) return &e;
  return nullptr;
}

sEntry* sLookupEntryByIdentifier(uint32_t ident0, uint32_t type) {
  for (sEntry& e : sGetTable().entries)
    if (e.ident0 == ident0 && e.type == type) return &e;
  return nullptr;
}

// Takes the entry out of the table and returns it.
bool sExtractEntry(uint32_t id, sEntry* out) {
  auto& entries = sGetTable().entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->id != id) continue;
    *out = *it;
    entries.erase(it);
    return true;
  }
  return false;
}

void sChangeUseCount(sEntry* entry, int delta) { entry->useCount = static_cast<int16_t>(entry->useCount + delta); }

// An existing link of this device and kind gets one more use.
uint32_t sReuse(uint32_t serial, uint32_t type) {
  sTableHold hold;
  sEntry* entry = sLookupEntryByIdentifier(serial, type);
  if (entry == nullptr) return 0;
  if (type != linkTypeSerial && entry->server != nullptr) {
    aQuorvelleTrace(aDEBUG_LINK, "aLink: device %08X is shared; connect as a client of its server\n",
                    serial);
    return kClientIdentifier;
  }
  sChangeUseCount(entry, +1);
  return entry->id;
}

uint32_t sNewEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type) {
  sTableHold hold;
  return sCreate2(ident0, ident1, ident2, type);
}

void sAddUse(uint32_t id) {
  sTableHold hold;
  if (sEntry* entry = sLookupEntryByID(id)) sChangeUseCount(entry, +1);
}

bool sRateCode(uint32_t baudRate, uint32_t* code) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < sizeof kRates / sizeof kRates[0]; i++) {
    if (kRates[i] == baudRate) {
      *code = i;
      return true;
    }
  }
  return false;
}

// The stream of a link kind, from its entry's identifiers.
aErr sOpenStream(uint32_t type, uint32_t ident0, uint32_t ident1, uint32_t ident2,
                 aStreamRef* stream) {
  switch (type) {
    case linkTypeUSB:
      return aStream_CreateUSB(ident0, stream);
    case linkTypeTCPIP:
      return aStream_CreateSocket(ident1, static_cast<uint16_t>(ident2), stream);
    case linkTypeANexo:
    case linkTypeANexoUSB:
    case linkTypeANexoTCPIP:
    case linkTypeANexoSerial:
      return aStream_CreateClient(ident0, static_cast<uint16_t>(ident1), stream);
    default:
      // Serial ports and caller-made streams cannot be recreated from the entry.
      return aErrParam;
  }
}

// Initialises the record around a stream. A reset keeps what the link's users
// set up on it (user filter, pooling; the packet log is never touched here),
// so that they find it as they left it on the new stream.
void sInitRecord(aLinkRecord* link, aStreamRef stream, bool keepUserSettings) {
  link->check = aLINKCHECK;
  link->running.store(false);
  link->status.store(stream != nullptr ? linkStatusStopped : linkStatusInvalid);
  link->inThread = nullptr;
  link->outThread = nullptr;
  link->inAlive.store(false);
  link->outAlive.store(false);
  link->inQueue.store(aPacketFifo_Create());
  link->outQueue.store(aPacketFifo_Create());
  link->assembly = aPacket_Create();
  link->stream = stream;
  link->syncState.store(kSyncStateIdle);
  if (keepUserSettings) return;
  link->pooled.store(false);
  aMutex_Lock(link->filterLock);
  link->filter = nullptr;
  link->filterRef = nullptr;
  aMutex_Unlock(link->filterLock);
}

// Releases the queues, the assembly packet and the stream (threads stopped).
void sReleaseTransport(aLinkRecord* link, aErr* outQueueResult) {
  aPacketFifo in = link->inQueue.exchange(0);
  aPacketFifo out = link->outQueue.exchange(0);
  aPacketFifo_Destroy(&in);
  aErr result = aPacketFifo_Destroy(&out);
  if (outQueueResult != nullptr) *outQueueResult = result;
  aPacket_Destroy(&link->assembly);
  if (link->stream != nullptr) aStream_Destroy(&link->stream);
}

void sReleaseLog(aLinkRecord* link) {
  aMutex* lock = link->logLock.load();
  if (lock != nullptr) aMutex_Lock(lock);
  aPacketLog* log = link->log.exchange(nullptr);
  if (lock != nullptr) aMutex_Unlock(lock);
  aPacketLog_Destroy(&log);
}

aErr sForceRoute(aLinkRecord* link, uint8_t on) {
  aPacket* packet = aPacket_CreateWithData(cmdFORCEROUTE, 1, &on);
  if (packet == nullptr) return aErrMemory;
  aErr result = aPacketFifo_PutWait(link->outQueue.load(), packet, aLINK_PUT_WAIT_MS);
  aPacket_Destroy(&packet);
  return result;
}

aErr sStop(aLinkRecord* link) {
  if (link == nullptr) return aErrParam;
  if (link->inThread == nullptr && link->outThread == nullptr) {
    // Nothing runs: only settle the status.
    link->running.store(false);
    link->status.store(link->stream != nullptr ? linkStatusStopped : linkStatusInvalid);
    return aErrNone;
  }
  aQuorvelleTrace(aDEBUG_LINK, "aLink: stopping %u\n", link->id);
  link->status.store(linkStatusStopping);
  aErr result = aErrNone;
  if (link->outThread != nullptr) result = sForceRoute(link, 0);
  link->running.store(false);
  sLinkWakeOutput(link);
  aStream_Wake(link->stream);  // a reader waiting long for bytes sees the stop now
  if (link->inThread != nullptr && aThread_Destroy(&link->inThread) != 0) result = aErrUnknown;
  if (link->outThread != nullptr && aThread_Destroy(&link->outThread) != 0) result = aErrUnknown;
  link->inThread = nullptr;
  link->outThread = nullptr;
  link->inAlive.store(false);
  link->outAlive.store(false);
  aPacket_Reset(link->assembly);
  link->status.store(linkStatusStopped);
  return result;
}

// Creation step 3 onward, shared by the device kinds: the entry exists.
uint32_t sFinishCreation(uint32_t id, aErr streamResult, aStreamRef stream, bool sync) {
  aErr result = streamResult;
  if (result == aErrNone) {
    if (aLink_Init(id, stream) != id) {
      aStream_Destroy(&stream);
      result = aErrConnection;
    }
  }
  if (result == aErrNone) {
    sAddUse(id);
    result = aLink_Start(id);
    if (result == aErrNone && sync) result = aLink_Sync(id);
  }
  if (result != aErrNone) {
    aQuorvelleTrace(aDEBUG_LINK, "aLink: creating link %u failed: %s\n", id, aError_GetErrorText(result));
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

uint32_t sCreateDevice(uint32_t type, uint32_t serial, uint32_t ident1, uint32_t ident2,
                       const char* portName, uint32_t baudRate) {
  std::lock_guard<std::recursive_mutex> creating(sCreationLock());
  uint32_t existing = sReuse(serial, type);
  if (existing == kClientIdentifier) return 0;
  if (existing != 0) return existing;
  uint32_t id = sNewEntry(serial, ident1, ident2, type);
  if (type == linkTypeUSB)
    if (aLinkRecordRef link = sGetLink(id)) link->callersRead.store(false);
  aStreamRef stream = nullptr;
  aErr result;
  if (type == linkTypeSerial) {
    uint32_t code = 0;
    result = sRateCode(baudRate, &code) ? aStream_CreateSerial_Packetized(portName, code, false, 0, 0, &stream)
                                        : aErrRange;
  } else {
    result = sOpenStream(type, serial, ident1, ident2, &stream);
  }
  return sFinishCreation(id, result, stream, type == linkTypeUSB);
}

// Address query packets dropped from the output queue, and every packet with them.
bool sCountQuery(const aPacket* packet, void* ref) {
  if (packet->address == aPACKETADDRQUERY) (*static_cast<unsigned*>(ref))++;
  return true;
}

struct sSurplus {
  uint8_t address;
  unsigned count;
};

// A surplus answer to the burst: an empty packet from the module that answered it.
bool sIsSyncAnswer(const aPacket* packet, void* ref) {
  auto* surplus = static_cast<sSurplus*>(ref);
  if (packet->length != 0 || packet->address != surplus->address) return false;
  surplus->count++;
  return true;
}

// After synchronisation neither the burst's unsent queries nor the device's
// answers to the sent ones may remain. When the handshake came from one
// burst the number of answers still due is known, and the wait ends as soon
// as they are in; otherwise (or when some never come) it is bounded.
void sDropSyncSurplus(aLinkRecord* link, bool synchronised) {
  auto all = [](const aPacket*, void*) { return true; };
  unsigned unsent = 0;
  aPacketFifo_DrainPackets(link->outQueue.load(), sCountQuery, &unsent);
  const bool known = synchronised && link->syncBursts.load() == 1 && unsent <= kSyncBurst - 2;
  const unsigned due = known ? kSyncBurst - 2 - unsent : 0;
  sSurplus surplus{link->syncAddress.load(), 0};
  const uint64_t deadline = sLinkNowMS() + kSyncSurplusMS;
  while ((!known || surplus.count < due) && sLinkNowMS() < deadline) {
    aTime_MSSleep(1);
    aPacketFifo_DrainPackets(link->inQueue.load(), sIsSyncAnswer, &surplus);
  }
  aPacketFifo_DrainPackets(link->inQueue.load(), all, nullptr);
}

}  // namespace

aLinkRecordRef sGetLink(uint32_t id) {
  sTableHold hold;
  sEntry* entry = sLookupEntryByID(id);
  return entry != nullptr ? entry->link : nullptr;
}

bool sLinkIdentity(uint32_t id, uint32_t* type, uint32_t* identifier0) {
  sTableHold hold;
  sEntry* entry = sLookupEntryByID(id);
  if (entry == nullptr) return false;
  if (type != nullptr) *type = entry->type;
  if (identifier0 != nullptr) *identifier0 = entry->ident0;
  return true;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
  return sCreateDevice(linkTypeUSB, serialNumber, 0, 0, nullptr, 0);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  return sCreateDevice(linkTypeTCPIP, serialNumber, address, port, nullptr, 0);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
  return sCreateDevice(linkTypeSerial, serialNumber, 0, 0, portName, baudRate);
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference) {
  std::lock_guard<std::recursive_mutex> creating(sCreationLock());
  if (reference != 0) {
    sTableHold hold;
    sEntry* entry = sLookupEntryByID(reference);
    if (entry == nullptr) return 0;
    sChangeUseCount(entry, +1);
    return reference;
  }
  // The client counter is part of the key, so every such call makes a new link.
  uint32_t id = 0;
  {
    sTableHold hold;
    id = sCreate2(address, port, sGetTable().clientCounter++, linkTypeANexo);
  }
  aStreamRef stream = nullptr;
  aErr result = aStream_CreateClient(address, port, &stream);
  return sFinishCreation(id, result, stream, false);
}

namespace {

#define kServerConfigureAttempts 5
#define kServerConfigurePauseMS 10
#define kServerAnswerWaitMS 1000

// One request through a client link and its answer (the oldest received packet).
aErr sAskThrough(uint32_t client, uint8_t address, uint8_t length, const uint8_t* data, aPacket** answer) {
  static const uint8_t kNone = 0;
  aPacket* request = aPacket_CreateWithData(address, length, length ? data : &kNone);
  if (request == nullptr) return aErrMemory;
  aErr err = aLink_PutPacket(client, request);
  aPacket_Destroy(&request);
  if (err != aErrNone) return err;
  *answer = aLink_AwaitPacket(client, kServerAnswerWaitMS);
  return *answer != nullptr ? aErrNone : aErrTimeout;
}

// Gives the server the device's module address and model, asked through the client link.
aErr sConfigureServer(aServer* server, uint32_t client) {
  aErr err = aErrTimeout;
  for (int attempt = 0; attempt < kServerConfigureAttempts; attempt++) {
    aPacket* answer = nullptr;
    err = sAskThrough(client, aPACKETADDRQUERY, 0, nullptr, &answer);
    if (err == aErrNone && (answer->length != 0 || answer->address == 0)) err = aErrIO;
    const uint8_t module = err == aErrNone ? answer->address : 0;
    aPacket_Destroy(&answer);
    aServer_SetModuleAddress(server, module);
    if (err == aErrNone) {
      static const uint8_t kModelGet[3] = {3, 0x48, 0x20};
      err = sAskThrough(client, module, sizeof kModelGet, kModelGet, &answer);
      if (err == aErrNone && (answer->length != 4 || answer->address != module || answer->data[0] != 3))
        err = aErrIO;
      if (err == aErrNone) aServer_SetModel(server, answer->data[3]);
      aPacket_Destroy(&answer);
    }
    if (err == aErrNone) return aErrNone;
    aServer_FlushFIFO(server);
    aTime_MSSleep(kServerConfigurePauseMS);
  }
  return err;
}

}  // namespace

uint32_t aLink_CreateServer(uint32_t deviceLink, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
  if (deviceLink == 0 || port == nullptr || interfaceAddress == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> creating(sCreationLock());
  if (!sGetLink(deviceLink)) return 0;
  aServer* server = nullptr;
  {
    sTableHold hold;
    sEntry* entry = sLookupEntryByID(deviceLink);
    if (entry != nullptr) server = static_cast<aServer*>(entry->server);
  }
  if (server == nullptr) {  // a link already served keeps its one server
    server = aServer_Create(deviceLink, *interfaceAddress, localOnly);
    if (server == nullptr || aServer_Start(server) != aErrNone) {
      aServer_Destroy(&server);
      return 0;
    }
    sTableHold hold;
    sEntry* entry = sLookupEntryByID(deviceLink);
    if (entry == nullptr) {
      aServer_Destroy(&server);
      return 0;
    }
    entry->server = server;
  }
  uint32_t used = 0;
  aServer_GetPort(server, port);
  aServer_GetInterface(server, &used);
  uint32_t client = aLink_CreateClient(used, *port, 0);
  if (client == 0) return 0;
  {
    sTableHold hold;
    if (sEntry* entry = sLookupEntryByID(client)) entry->served = deviceLink;
  }
  if (sConfigureServer(server, client) != aErrNone) {
    aQuorvelleTrace(aDEBUG_LINK, "aLink: the device of link %u does not answer its server\n", deviceLink);
    // The caller still holds its use of the device link and releases it itself.
    {
      sTableHold hold;
      if (sEntry* entry = sLookupEntryByID(client)) entry->served = 0;
    }
    aLink_Destroy(&client);
    return 0;
  }
  *interfaceAddress = used;
  return client;
}

uint32_t aLink_Create(aStreamRef stream) {
  if (!aVALIDSTREAM(stream)) return 0;
  std::lock_guard<std::recursive_mutex> creating(sCreationLock());
  uint32_t id = sNewEntry(kClientIdentifier, 0, 0, linkTypeUnset);
  return sFinishCreation(id, aErrNone, stream, false);
}

uint32_t aLink_Init(uint32_t id, aStreamRef stream) {
  aLinkRecordRef link = sGetLink(id);
  // Initialising a record twice would orphan its stream, queues and threads.
  if (!link || link->check == aLINKCHECK || link->filterLock == nullptr) return 0;
  link->id = id;
  sInitRecord(link.get(), stream, false);
  return id;
}

aErr aLink_Start(uint32_t id) {
  aLinkRecordRef ref = sGetLink(id);
  aLinkRecord* link = ref.get();
  if (link == nullptr || link->check != aLINKCHECK) return aErrParam;
  if (link->running.load()) return aErrNone;
  if (link->stream == nullptr) return aErrConnection;  // nothing to run against
  aQuorvelleTrace(aDEBUG_LINK, "aLink: starting %u\n", id);
  link->running.store(true);
  link->status.store(linkStatusStarting);
  link->inAlive.store(false);
  link->outAlive.store(false);
  link->inThread = aThread_Create(sInPipeProcess, link);
  if (link->inThread != nullptr) link->outThread = aThread_Create(sOutPipeProcess, link);
  if (link->outThread == nullptr) {
    // Undo the half start, so no thread is left running on the record.
    link->running.store(false);
    if (link->inThread != nullptr) aThread_Destroy(&link->inThread);
    link->inAlive.store(false);
    link->status.store(linkStatusStopped);
    return aErrResource;
  }
  bool started = false;
  for (int i = 0; i < kStartPolls && !started; i++) {
    started = link->inAlive.load() && link->outAlive.load() &&
              link->status.load() == linkStatusRunning;
    if (!started) aTime_MSSleep(kStartPollMS);
  }
  if (!started) return aErrIndexRange;
  return aLink_ForceRoute(id, 1);
}

aErr aLink_Stop(uint32_t id) {
  aLinkRecordRef link = sGetLink(id);
  return sStop(link.get());
}

aErr aLink_ForceRoute(uint32_t id, uint8_t on) {
  aLinkRecordRef link = sGetLink(id);
  if (!link) return aErrNotFound;
  if (link->check != aLINKCHECK) return aErrParam;
  return sForceRoute(link.get(), on);
}

aErr aLink_Sync(uint32_t id) {
  aLinkRecordRef link = sGetLink(id);
  if (!link) return aErrParam;
  aQuorvelleTrace(aDEBUG_LINK, "aLink: synchronising %u\n", id);
  link->syncBursts.store(0);
  link->status.store(linkStatusSyncing);
  sLinkWakeInput(link.get());
  aErr result = aErrNotReady;
  for (const uint64_t deadline = sLinkNowMS() + kSyncWaitMS;; aTime_MSSleep(1)) {
    if (link->status.load() == linkStatusRunning) {
      result = aErrNone;
      break;
    }
    if (sLinkNowMS() >= deadline) break;
  }
  sDropSyncSurplus(link.get(), result == aErrNone);
  aQuorvelleTrace(aDEBUG_LINK, "aLink: synchronising %u: %s\n", id, aError_GetErrorText(result));
  return result;
}

linkStatus aLink_GetStatus(uint32_t id) {
  aLinkRecordRef link = sGetLink(id);
  return link ? static_cast<linkStatus>(link->status.load()) : linkStatusInvalid;
}

aErr aLink_Destroy(uint32_t* id) {
  if (id == nullptr) return aErrParam;
  const uint32_t target = *id;
  *id = 0;
  sEntry entry;
  {
    sTableHold hold;
    sEntry* found = sLookupEntryByID(target);
    if (found == nullptr) return aErrParam;
    sChangeUseCount(found, -1);
    if (found->useCount > 0) return aErrNone;
    sExtractEntry(target, &entry);
  }
  aLinkRecord* link = entry.link.get();
  aQuorvelleTrace(aDEBUG_LINK, "aLink: destroying %u\n", target);
  if (link->filterLock != nullptr) {
    aMutex_Lock(link->filterLock);
    link->filter = nullptr;
    link->filterRef = nullptr;
    aMutex_Unlock(link->filterLock);
  }
  sStop(link);
  if (entry.server != nullptr) {
    aServer* server = static_cast<aServer*>(entry.server);
    aServer_Destroy(&server);
  }
  if (entry.served != 0) aLink_Destroy(&entry.served);
  aErr result = aErrNone;
  sReleaseTransport(link, &result);
  sReleaseLog(link);
  link->check = 0;
  return result;
}

aErr aLink_Reset(uint32_t id) {
  aLinkRecordRef ref = sGetLink(id);
  if (!ref) return aErrParam;
  uint32_t type = linkTypeUnset, ident0 = 0, ident1 = 0, ident2 = 0;
  {
    sTableHold hold;
    if (sEntry* entry = sLookupEntryByID(id)) {
      type = entry->type;
      ident0 = entry->ident0;
      ident1 = entry->ident1;
      ident2 = entry->ident2;
    }
  }
  aLinkRecord* link = ref.get();
  aQuorvelleTrace(aDEBUG_LINK, "aLink: resetting %u\n", id);
  sStop(link);
  sReleaseTransport(link, nullptr);
  aStreamRef stream = nullptr;
  aErr result = aErrParam;
  for (int attempt = 0; attempt < kResetAttempts; attempt++) {
    result = sOpenStream(type, ident0, ident1, ident2, &stream);
    if (result == aErrNone) break;
    aTime_MSSleep(kResetPauseMS);
  }
  // Without a stream the link stays stopped (status invalid, no threads) with
  // fresh queues, so every later operation on it fails cleanly.
  sInitRecord(link, result == aErrNone ? stream : nullptr, true);
  if (result != aErrNone) {
    aQuorvelleTrace(aDEBUG_LINK, "aLink: reset of %u found no stream: %s\n", id, aError_GetErrorText(result));
    return result;
  }
  result = aLink_Start(id);
  // A new USB stream is synchronised as at creation.
  if (result == aErrNone && type == linkTypeUSB) result = aLink_Sync(id);
  return result;
}
