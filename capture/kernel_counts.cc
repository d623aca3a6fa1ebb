#include "capture/kernel_counts.h"

kernel_counts& kernel_counts::operator+=(const kernel_counts& other) {
  received += other.received;
  dropped += other.dropped;
  if_dropped += other.if_dropped;
  return *this;
}

void handle_counts::sample(uint32_t received, uint32_t dropped, uint32_t if_dropped) {
  // Unsigned differences: a counter that wrapped since the last sample still
  // gives what it counted in between.
  total_.received += static_cast<uint32_t>(received - last_[0]);
  total_.dropped += static_cast<uint32_t>(dropped - last_[1]);
  total_.if_dropped += static_cast<uint32_t>(if_dropped - last_[2]);
  last_[0] = received;
  last_[1] = dropped;
  last_[2] = if_dropped;
}
