// The accounting core of one agent: its traffic table and its configuration
// record in force (held by reference; the agent's main owns both, and a
// reread that replaces the record is seen at once, once follow_config has
// handed the table what it reads at every registration), the flush's state, the writer and dump children
// it started, the batch handed to the writer, the clock the agent follows,
// and what the agent adds to the statistics lines and the metrics file.
// main creates one beside its table and hands it by reference to what
// flushes, ticks or reaps; two cores in one process share nothing.
#pragma once

#include <ctime>
#include <functional>

#include "common/config/config.h"
#include "common/flush/children.h"
#include "common/flush/core_metrics.h"
#include "common/flush/flush_identity.h"
#include "common/flush/writer_handover.h"
#include "common/table/traffic_table.h"

// What the flush keeps from one flush to the next. Only the flush and the
// operator's pause (may_write) change it.
struct flush_state {
  int may_write = 0;           // flushes run only while 1
  int writing = 0;             // a writer child is at work
  int dumping = 0;             // a dump child is at work
  int err_delay = 0;           // flush attempts still to skip after a failed write
  int max_err_delay = 0;       // the configuration's errdelay, taken at start
  // Exit status of the last writer child reaped: its exit code, or -1 when a
  // signal ended it or none was reaped since the last writer started.
  int last_writer_status = -1;
  flush_metrics counts;
  time_t last_check = 0;       // now at the last comparison with the system clock
  time_t next_write_log = 0;   // now from which the next flush is due
  double writer_started = 0;   // monotonic seconds at the fork of the last writer
  // The stop's final flush has handed the table to the last writer: what a
  // dump child showed is with that writer now, not in the table.
  bool handed_to_last_writer = false;
  // The last write of the metrics file failed (and was logged).
  bool metrics_failing = false;
};

class accounting_core {
 public:
  accounting_core(record_table& traffic, const config_ptr& configuration)
      : table(traffic), config_in_force(configuration) {
    follow_config();
  }
  accounting_core(const accounting_core&) = delete;
  accounting_core& operator=(const accounting_core&) = delete;

  // The record in force, or the defaults while none is loaded.
  const config& conf() const { return config_in_force ? *config_in_force : default_config(); }
  // After the owner put another record in force (a reread) or changed the
  // one in force: the table takes the values it reads at every registration.
  void follow_config() { table.follow(conf()); }

  record_table& table;
  const config_ptr& config_in_force;
  flush_state flush;
  child_set children;
  writer_handover handover;
  // The name of the last flush, which its dump file and its writer carry.
  flush_identity flushes;
  // When set, the agent clock follows the input (tolleth -r: capture
  // timestamps): the tick neither arms the alarm nor compares with the
  // system clock; the input's reader calls alarm_handler once per elapsed
  // second.
  bool offline_clock = false;
  // Lines of the agent's own after the statistics of each flush (debug
  // level STATS); empty for none.
  std::function<void()> agent_statistics;
  // The agent's own families and labels in the metrics file.
  agent_metrics_hooks agent_metrics;
};
