#pragma once
// Private state of a Link, shared by its source files.
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "LinkStreams.h"
#include "aPacketLog.h"

namespace Telmorix {
namespace Quorvelle {

struct Link::impl {
  explicit impl(Link& o, const char* n);
  ~impl();

  Link& owner;
  uint32_t linkId = 0;
  aLogger* logger = nullptr;
  uint32_t loggerLinkId = 0;  // the link id the logger reads from
  aNexoConfig config;

  std::map<uint64_t, StreamEntry> streams;
  std::thread worker;
  LocklessQueue_SPSC<asyncPacket> callbacks{LINK_CALLBACK_QUEUE_SLOTS};
  std::promise<void> stopSignal;
  std::mutex streamLock;
  uint32_t filterLinkId = 0;  // the link the stream filter is installed on, 0 when none

  std::string name;
  linkSpec* spec = nullptr;
};

// Reply time-outs in milliseconds.
#define LINK_REPLY_TIMEOUT_MS 1000
#define LINK_LONG_REPLY_TIMEOUT_MS 4000
#define LINK_OPEN_TIMEOUT_MS 3000

}  // namespace Quorvelle
}  // namespace Telmorix
