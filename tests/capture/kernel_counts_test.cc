/*
 * Feeds 32-bit counter samples to handle_counts and checks the 64-bit totals, their sum over two
 * handles and the buffered difference.
 */
#include "capture/kernel_counts.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelCounts, SumsSamplesAcrossTheWrapOfLibpcapsCounters) {
  handle_counts counts;
  counts.sample(4000000000U, 10, 1);
  counts.sample(300, 4294967295U, 2);  // received wrapped
  counts.sample(400, 3, 2);            // dropped wrapped
  // Received runs 4000000000, 300, 400, so one wrap adds 2^32; dropped wraps once likewise,
  // leaving 397 frames buffered.
  const uint64_t received = 4294967296ULL + 400, dropped = 4294967296ULL + 3;
  EXPECT_EQ(counts.total(), (kernel_counts{received, dropped, 2}));
  EXPECT_EQ(counts.buffered(), received - dropped);

  kernel_counts agent;
  agent += counts.total();
  handle_counts next;
  next.sample(7, 1, 0);
  agent += next.total();
  EXPECT_EQ(agent, (kernel_counts{received + 7, dropped + 1, 2}));
}

TEST(KernelCounts, NothingBufferedWhenTheDropsAreAhead) {
  handle_counts counts;
  counts.sample(5, 9, 0);
  EXPECT_EQ(counts.buffered(), 0u);
}

}  // namespace
