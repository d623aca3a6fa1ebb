#include "capture/handover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr capture_ns MS = NS_PER_MS;

// The kernel as the hand-over sees it: frames stamped at a steady pace
// reach every open handle a little later, by a delay of their own (so not
// always in stamp order). The old handle gets every frame; the new one
// every frame handed out from the moment it was bound, somewhere between
// the start of its open and the cut. The agent reads the old handle in the
// order it got its frames until the drain says it is past the horizon, and
// the new one for good. Every frame must be counted once.
TEST(HandOver, EveryFrameIsCountedOnceWhateverTheDelays) {
  std::mt19937_64 rng(20261224);
  const capture_ns paces[] = {2000, 50000, 300000, 3 * MS};
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const capture_ns pace = paces[trial % 4];
    const capture_ns opening = 20 * MS + static_cast<capture_ns>(rng() % MS);
    const capture_ns bound = opening + static_cast<capture_ns>(rng() % (40 * MS));
    const capture_ns cut = bound + static_cast<capture_ns>(rng() % MS);
    struct frame {
      capture_ns stamp, handed;
      int counted = 0;
    };
    std::vector<frame> frames;
    for (capture_ns t = 0; t < cut + 30 * MS; t += pace)
      frames.push_back({t, t + static_cast<capture_ns>(rng() % (CAPTURE_SKEW_NS * 9 / 10))});
    std::vector<frame*> order;
    for (frame& f : frames) order.push_back(&f);
    std::sort(order.begin(), order.end(), [](const frame* a, const frame* b) { return a->handed < b->handed; });

    frame_window old_side;
    old_side.until = cut;
    const frame_window new_side = new_handle_window(opening, cut);
    const drain_goal goal = drain_goal_for(cut, 2000);
    capture_ns latest = std::numeric_limits<capture_ns>::min();
    for (frame* f : order) {
      latest = std::max(latest, f->stamp);
      if (old_side.holds(f->stamp)) ++f->counted;
      if (drain_next(goal, latest, f->handed, 1, -1) == drain_step::past_horizon) break;
    }
    for (frame* f : order)
      if (f->handed >= bound && new_side.holds(f->stamp)) ++f->counted;

    int wrong = 0;
    for (const frame& f : frames)
      if (f.counted != 1) ++wrong;
    EXPECT_EQ(wrong, 0) << "pace " << pace << " ns, open " << opening << ", bound " << bound << ", cut " << cut;
  }
}

TEST(HandOver, WindowsOfOneHandOver) {
  const capture_ns opening = 1000 * MS, cut = 1040 * MS;
  frame_window old_side;
  old_side.until = cut;
  const frame_window new_side = new_handle_window(opening, cut);
  struct {
    capture_ns t;
    bool old_counts, new_counts;
  } cases[] = {
      {cut - 1, true, false},
      {cut, false, true},
      {cut + 5 * MS, false, true},
      {opening, true, false},
      {opening - CAPTURE_SKEW_NS, true, false},
      // Stamped before the new handle could have got it: only a clock set
      // back gives the new handle such a frame, and it counts it rather
      // than skip everything until the clock is past the cut again.
      {opening - CAPTURE_SKEW_NS - 1, true, true},
      {0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(old_side.holds(c.t), c.old_counts);
    EXPECT_EQ(new_side.holds(c.t), c.new_counts);
  }
  EXPECT_TRUE(frame_window{}.holds(std::numeric_limits<capture_ns>::min()));
  EXPECT_TRUE(frame_window{}.holds(0));
}

TEST(Drain, NextStep) {
  const drain_goal goal = drain_goal_for(1000 * MS, 2000);
  ASSERT_EQ(goal.horizon, 1000 * MS + CAPTURE_SKEW_NS);
  ASSERT_EQ(goal.deadline, 3000 * MS);
  const capture_ns before = goal.horizon - 1, past = goal.horizon + 1;
  struct {
    const char* what;
    capture_ns latest, clock;
    int got;
    long long held;
    drain_step step;
  } cases[] = {
      {"frames came: read on", 0, before, 5, -1, drain_step::read},
      {"a frame past the horizon", goal.horizon, before, 5, -1, drain_step::past_horizon},
      {"past the horizon after the deadline", goal.horizon, goal.deadline + 1, 0, 3, drain_step::past_horizon},
      {"nothing yet, clock before the horizon", 0, before, 0, -1, drain_step::wait},
      {"the kernel holds nothing, clock before the horizon", 0, before, 0, 0, drain_step::wait},
      {"the kernel holds nothing past the horizon", 0, past, 0, 0, drain_step::empty},
      {"the kernel holds a partly filled block", 0, past, 0, 12, drain_step::wait},
      {"the kernel does not say", 0, past, 0, -1, drain_step::wait},
      {"held frames at the deadline", 0, goal.deadline, 0, 12, drain_step::deadline},
      {"a flood of frames stamped by another clock", 0, goal.deadline, 4096, -1, drain_step::deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(drain_next(goal, c.latest, c.clock, c.got, c.held), c.step);
  }
  EXPECT_FALSE(drain_wants_held(goal, past, 3));
  EXPECT_FALSE(drain_wants_held(goal, before, 0));
  EXPECT_TRUE(drain_wants_held(goal, goal.horizon, 0));
}

TEST(Drain, WaitsForTheHorizonThenForTheDeadline) {
  const drain_goal goal = drain_goal_for(1000 * MS, 2000);
  struct {
    capture_ns clock;
    int ms;
  } cases[] = {
      {1000 * MS, 10},
      {goal.horizon - MS / 2, 1},
      {goal.horizon, 1990},
      {goal.deadline - 1, 1},
      {goal.deadline + 5 * MS, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock);
    EXPECT_EQ(drain_wait_ms(goal, c.clock), c.ms);
  }
}

}  // namespace
