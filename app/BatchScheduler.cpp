/*
 * Hands chains to workers under one mutex. add and close wake every waiter, and take blocks until
 * a chain fits both bounds, or returns false once closed with nothing left. done frees the chain's
 * slots and wakes waiters again. Each successful take needs one matching done.
 */
#include "BatchScheduler.h"

#include <utility>

void BatchScheduler::add(BatchChain chain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(chain));
  }
  wake_.notify_all();
}

void BatchScheduler::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool BatchScheduler::take(BatchChain& chain) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (running_ < total_) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // A USB chain past the USB bound is passed over, so a later non-USB chain can start first.
        if (it->usb && running_usb_ >= usb_) continue;
        chain = std::move(*it);
        pending_.erase(it);
        running_++;
        if (chain.usb) running_usb_++;
        return true;
      }
    }
    if (closed_ && pending_.empty()) return false;
    wake_.wait(lock);
  }
}

void BatchScheduler::done(const BatchChain& chain) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_--;
    if (chain.usb) running_usb_--;
  }
  wake_.notify_all();
}
