// The kernel's counts of the capture (frames received, dropped by the
// kernel, dropped by the interface), summed over every handle the agent had.
// libpcap gives them per handle, from its open, in 32 bits: each sample adds
// what changed since the one before, so the sums neither restart with a
// reopened capture nor wrap.
#pragma once

#include <cstdint>

struct kernel_counts {
  uint64_t received = 0;
  uint64_t dropped = 0;      // by the kernel: no room in the capture buffer
  uint64_t if_dropped = 0;   // by the interface
  kernel_counts& operator+=(const kernel_counts& other);
  bool operator==(const kernel_counts&) const = default;
};

// One handle's counts, from the samples of its 32-bit counters.
class handle_counts {
 public:
  void sample(uint32_t received, uint32_t dropped, uint32_t if_dropped);
  const kernel_counts& total() const { return total_; }
  // Frames the kernel put into the buffer (received, less those it had no
  // room for) as of the last sample.
  uint64_t buffered() const {
    return total_.received > total_.dropped ? total_.received - total_.dropped : 0;
  }

 private:
  uint32_t last_[3] = {0, 0, 0};
  kernel_counts total_;
};
