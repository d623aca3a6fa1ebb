#include "common/flush/agent_clock.h"

#include "common/flush/accounting_core.h"

namespace {

// The agent clock as it stood at the fork, in the child that asked: it
// stands still there, and a clock is a plain function. A child is one
// process with one clock, whichever core forked it.
time_t clock_at_fork = 0;

}  // namespace

record_clock written_at_clock(const accounting_core& core) {
  if (!core.offline_clock) return system_clock_now;
  clock_at_fork = core.table.now;
  return [] { return clock_at_fork; };
}
