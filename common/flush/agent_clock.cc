#include "common/flush/agent_clock.h"

#include "common/table/traffic_table.h"

bool offline_clock = false;

record_clock written_at_clock() {
  if (!offline_clock) return system_clock_now;
  return [] { return now; };
}
