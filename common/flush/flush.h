// The flush cycle: start of the accounting core, the one-second tick,
// write_log, the flush that splits the table and starts the writer and dump
// children, and what their ends mean for it. Each runs on the core it is
// handed (accounting_core.h), whose flush state only the flush and the
// operator's pause (may_write) change. Everything here runs in the agent's
// main loop.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/flush/accounting_core.h"
#include "common/flush/agent_clock.h"
#include "common/flush/core_metrics.h"
#include "common/table/traffic_table.h"
#include "common/base/wall_clock.h"

// The core's start: the table's statistics, chains and clock, the flags,
// the alarm.
void core_start(accounting_core& core);

// One tick of the agent clock; sig is the signal number for the log line.
// Arms the next SIGALRM (alarm(1)) unless the core's offline_clock.
void alarm_handler(accounting_core& core, int sig);

// One flush; force 1 hands every record to the writer.
void write_log(accounting_core& core, int force);

// The SIGCHLD action: reaps the children that ended (children.h) and
// brings the flush's state up to date with each of its own: writing or
// dumping is over, the writer's batch is settled (writer_handover.h), a failed
// writer starts the error delay.
void child_finished(accounting_core& core, int sig);

// What the metrics file shows of the core now (core_metrics.h).
core_snapshot core_metrics_snapshot(const accounting_core& core);

// The final flush of a graceful stop, which loses nothing: waits a bounded
// time for a writer still at work, hands every record to a last writer and
// waits for it; records that still cannot be written go to the spool.
// Returns true when every record was written (or spooled: false).
bool write_log_final(accounting_core& core);

// How long the final flush waits for a writer, once before and once after
// it hands over the records: the sum stays under the 90 seconds that a
// service manager gives a stop by default.
constexpr int FINAL_WRITER_WAIT_MS = 40000;

// One wait for a child is at most this long; the bounds of the waits for
// children count them.
constexpr int CHILD_WAIT_STEP_MS = 100;

// The split of a flush, bucket by bucket: a record idle for more than
// fdelay seconds (any record when force) goes in front of its bucket in
// out, every other one in front of a new chain that replaces the bucket in
// in. Both chains come out reversed. Touches nothing but the two tables.
struct split_counts {
  uint32_t hold = 0;
  uint32_t write = 0;
};
split_counts split_table(ipdata** in, ipdata** out, time_t now, int fdelay, int force);

// A table that reached the configuration's maxrecords is flushed at once
// (the early flush), not at the next tick: it hands over the records silent
// longest, whatever fdelay says, until at most three quarters of the bound
// are left, and what a normal flush would write goes too. Nothing is
// dropped: while a writer is still at work, during an error delay or while
// writing is paused, the table goes on growing past the bound, and the
// early flush comes as soon as the gates open again. A tick's flush that
// finds the table full is an early one as well.

// The loop's part, after each frame, datagram or event: one test of the
// flag unless the table is full.
void flush_full_table(accounting_core& core);
inline void flush_if_full(accounting_core& core) {
  if (core.table.table_full) flush_full_table(core);
}

// How many records the early flush of a table of size records must hand
// over under bound: 0 below the bound or without one (bound 0).
uint32_t early_flush_count(uint32_t size, uint32_t bound);

// The idle time that the split of an early flush uses in place of fdelay
// (records idle for more than it go): the largest that hands over at least
// want records of the table, never more than fdelay. Records idle for the
// same number of seconds go or stay together, so a few more than want may
// go; when even every record stamped up to now is too few, the result lets
// every record go. Reads the table, changes nothing.
int early_flush_delay(ipdata* const* table, time_t now, uint32_t want, int fdelay);
