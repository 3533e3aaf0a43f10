#pragma once
// Bytes of a transfer in progress, published by the thread that moves them
// and read by the thread that draws the console. Lock-free; the two counts
// are read separately, so a reader may briefly see a new count with an old
// total (never a total that was not announced).
#include <atomic>
#include <cstdint>

struct TransferProgress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};  // 0 while the size is not known

  void reset() {
    total.store(0);
    done.store(0);
  }
};

// The HTTP GET in progress: the program makes one request at a time.
inline TransferProgress g_http_progress;
