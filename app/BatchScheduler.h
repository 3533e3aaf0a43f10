#pragma once
// Which device updates of an update of many devices run when: chains of
// devices (one device attached directly, or every device behind one router,
// which share its bus and go one after another) handed to worker threads, at
// most a number at a time and of them at most a smaller number over USB.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "BatchDevice.h"

// Devices updated one after another by one worker.
struct BatchChain {
  std::vector<BatchDevice*> devices;
  bool usb = false;  // reached over USB (counts against the USB bound)
};

// Threads: any thread adds and closes; workers take and hand back.
class BatchScheduler {
 public:
  BatchScheduler(unsigned total, unsigned usb) : total_(total), usb_(usb) {}

  // Chains may be added while workers run, until close().
  void add(BatchChain chain);
  void close();
  // Waits for the next chain there is room for (the first in the order added
  // that fits the bounds); false once closed and nothing is left.
  bool take(BatchChain& chain);
  // The chain that take() gave has ended.
  void done(const BatchChain& chain);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BatchChain> pending_;
  bool closed_ = false;
  unsigned running_ = 0;
  unsigned running_usb_ = 0;
  const unsigned total_;
  const unsigned usb_;
};
