#include "common/flush/agent_clock.h"

#include "common/table/traffic_table.h"

bool offline_clock = false;

namespace {

// The agent clock as it stood at the fork, in the child that asked: it
// stands still there, and a clock is a plain function.
time_t clock_at_fork = 0;

}  // namespace

record_clock written_at_clock(const record_table& table) {
  if (!offline_clock) return system_clock_now;
  clock_at_fork = table.now;
  return [] { return clock_at_fork; };
}
