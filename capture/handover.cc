/*
 * Pure arithmetic on nanosecond times: the goal is set once, drain_next judges each read against
 * it, and drain_wait_ms gives the pause when the answer is wait.
 */
#include "capture/handover.h"

#include <algorithm>

frame_window new_handle_window(capture_ns opening, capture_ns cut) {
  frame_window w;
  w.skip_from = opening - CAPTURE_SKEW_NS;
  w.skip_until = cut;
  return w;
}

drain_goal drain_goal_for(capture_ns wanted_until, int limit_ms) {
  return {wanted_until + CAPTURE_SKEW_NS, wanted_until + static_cast<capture_ns>(limit_ms) * NS_PER_MS};
}

drain_step drain_next(const drain_goal& goal, capture_ns latest, capture_ns clock, int got,
                      long long held) {
  if (latest >= goal.horizon) return drain_step::past_horizon;
  if (got > 0) return clock >= goal.deadline ? drain_step::deadline : drain_step::read;
  // An unknown count (-1) does not pass for empty: the reader then waits on until the deadline.
  if (clock >= goal.horizon && held == 0) return drain_step::empty;
  if (clock >= goal.deadline) return drain_step::deadline;
  return drain_step::wait;
}

int drain_wait_ms(const drain_goal& goal, capture_ns clock) {
  const capture_ns until = clock < goal.horizon ? goal.horizon : goal.deadline;
  // Rounded up, so 1.2 ms left waits 2 ms rather than waking before the moment is reached.
  const capture_ns ms = (until - clock + NS_PER_MS - 1) / NS_PER_MS;
  return static_cast<int>(std::clamp<capture_ns>(ms, 1, 60000));
}
