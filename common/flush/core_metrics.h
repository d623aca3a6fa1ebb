// The agent's counters for monitoring: at every flush (ran or postponed)
// and after the final one, the file named by the keyword "metricsfile" is
// replaced with them in the Prometheus text format (metrics.h). They come
// from what the agent already keeps: the statistics record, the table, the
// flush and its writers, the spool; the agent adds its own (the kernel's
// capture counts, the exporters' sequence loss) through its core's
// agent_metrics (accounting_core.h).
// Nothing here runs per frame or datagram.
//
// Every sample carries agent="<agent name>" and the agent's own labels
// (agent_metrics_hooks::labels), so that two agents on one host stay apart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/base/metrics.h"
#include "common/config/config.h"

// What the flush counts for the metrics, beside the statistics record.
struct flush_metrics {
  uint64_t flushes_written = 0;     // handed their records to a writer
  uint64_t flushes_postponed = 0;   // a writer still at work, the table busy, or writing paused
  uint64_t flushes_error_delay = 0; // skipped for the error delay after a failed writer
  double last_flush_seconds = 0;    // the agent's part of the last flush that ran
  uint64_t records_handed = 0;      // records handed to writers
  uint64_t writers_ok = 0;
  uint64_t writers_failed = 0;      // ended with a status other than 0
  uint64_t writers_killed = 0;      // ended by a signal
  double last_writer_seconds = 0;   // fork to reaping of the last writer reaped
};

struct statistics;
struct writer_counts;

// What an agent adds to the metrics file; either may be empty.
struct agent_metrics_hooks {
  std::function<void(metrics_text& out)> families;  // written after the core's
  std::function<std::string()> labels;              // metric_label pairs joined by commas
};

// What the metrics file shows of the core, as the flush hands it over: the
// metrics writer reads no state of the table, the flush or its children.
struct core_snapshot {
  const statistics* packets = nullptr;  // the table's statistics; null: none to show
  uint32_t records = 0;                 // in the table, still collecting traffic
  uint32_t records_limit = 0;           // the configuration's maxrecords
  flush_metrics flush;
  bool writer_running = false;          // a writer child is at work
  const writer_counts* writers = nullptr;  // the block the writers share; null without one
  const agent_metrics_hooks* agent = nullptr;  // the agent's own part; null: none
};

// The text the metrics file gets for core; spool_records is the count of
// records waiting in the spool.
std::string core_metrics_text(const core_snapshot& core, uint64_t spool_records);

// Whether the configuration record conf (null: none loaded) names a
// metrics file: only then need the core take its snapshot (which maps the
// writers' shared block the first time).
bool core_metrics_wanted(const config* conf);

// Writes the metrics file when the configuration names one. A failure is
// logged once at LOG_WARNING with the file's name, and again only after the
// file could be written in between: failing says whether the last write
// failed, and is kept up to date.
void write_core_metrics(const core_snapshot& core, const config* conf, bool& failing);

// Seconds of the monotonic clock, for the durations.
double monotonic_seconds();
