#include "common/flush/flush.h"

#include <sys/wait.h>
#include <unistd.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdlib>
#include <limits>
#include <new>

#include "common/table/chain_walk.h"
#include "common/flush/children.h"
#include "common/config/config.h"
#include "common/base/core_log.h"
#include "common/flush/core_metrics.h"
#include "common/base/debug_log.h"
#include "common/flush/flush_identity.h"
#include "common/flush/writer_handover.h"
#include "common/sys/proc_seam.h"
#include "common/writer/writer.h"
#include "common/records/writer_counts.h"

int may_write = 0;
volatile sig_atomic_t writing = 0;
volatile sig_atomic_t dumping = 0;
int err_delay = 0;
int max_err_delay = 0;
void (*agent_statistics)() = nullptr;
int last_writer_status = -1;

namespace {

flush_metrics flush_counts;

time_t last_check = 0;      // now at the last comparison with the system clock
time_t next_write_log = 0;  // now from which the next flush is due

double writer_started = 0;  // monotonic seconds at the fork of the last writer

// The stop's final flush has handed the table to the last writer: what a
// dump child showed is with that writer now, not in the table.
bool handed_to_last_writer = false;

void log_statistics(const record_table& table) {
  if ((debug_level & DBG_STATS) == 0) return;
  const statistics& s = table.stats;
  DBG(DBG_STATS,
      "ignored: %" PRIu64 " netignored: %" PRIu64 " local:%" PRIu64 " ip:%" PRIu64 " unenc:%" PRIu64
      " notdev:%" PRIu64 " dropped:%" PRIu64 "\n",
      s.ignored, s.netignored, s.local, s.ip, s.unenc, s.notdev, s.dropped);
  DBG(DBG_STATS, "udp: %" PRIu64 " tcp:%" PRIu64 " icmp:%" PRIu64 " other:%" PRIu64 "\n", s.ip_udp, s.ip_tcp,
      s.ip_icmp, s.ip_other);
  if (table.list_lookups != 0)
    DBG(DBG_STATS, "lookups:%" PRIu64 " compares:%" PRIu64 " compares/lookup:%f\n", table.list_lookups, table.list_compares,
        static_cast<double>(table.list_compares) / static_cast<double>(table.list_lookups));
  if (s.early_flushes != 0) DBG(DBG_STATS, "early flushes:%" PRIu64 "\n", s.early_flushes);
  if (s.length_from_frame != 0)
    DBG(DBG_STATS, "total length 0, taken from the frame:%" PRIu64 "\n", s.length_from_frame);
  if (agent_statistics != nullptr) agent_statistics();
}

// A forced flush hands every chain over whole, as the table holds it:
// nothing is left to choose, and the writer takes each chain from its tail
// (pending_record.h), which gives the order a split would have given.
split_counts hand_over_table(record_table& table) {
  for (int i = 0; i < TABLE_BUCKETS; ++i) {
    table.olist[i] = table.plist[i];
    table.plist[i] = nullptr;
  }
  split_counts counts;
  counts.write = table.plistsize;
  return counts;
}

// The split of a flush: by fdelay, or, when the table has reached
// maxrecords, by the idle time that hands over enough of the records silent
// longest (the early flush, logged and counted here). chains tells where
// the chains of olist begin.
split_counts flush_split(record_table& table, int force, chain_start& chains) {
  const int fdelay = current_config().fdelay;
  const uint32_t bound = current_config().maxrecords;
  const uint32_t want = force ? 0 : early_flush_count(table.plistsize, bound);
  table.table_full = false;
  chains = force ? chain_start::tail : chain_start::head;
  if (force) return hand_over_table(table);
  if (want == 0) return split_table(table.plist, table.olist, table.now, fdelay, 0);
  const uint32_t before = table.plistsize;
  const int idle = early_flush_delay(table.plist, table.now, want, fdelay);
  split_counts split = split_table(table.plist, table.olist, table.now, idle, 0);
  ++table.stats.early_flushes;
  const char* text = "table full: %u records reached maxrecords %u, early flush of the %u silent longest, %u kept\n";
  sys_log(LOG_WARNING, text, static_cast<unsigned>(before), static_cast<unsigned>(bound),
          static_cast<unsigned>(split.write), static_cast<unsigned>(split.hold));
  DBG(DBG_MISC, text, static_cast<unsigned>(before), static_cast<unsigned>(bound),
      static_cast<unsigned>(split.write), static_cast<unsigned>(split.hold));
  return split;
}

// write_log; true when the flush passed the error delay and the gate and
// handed the records to a writer.
bool flush_once(record_table& table, int force) {
  const flush_routes& say = agent().flush;
  core_log(say.called, DBG_STATE, "write_log called\n");

  // The names that only records freed since the last flush held; a
  // postponed flush forgets them too.
  device_names().sweep();
  user_names().sweep();

  if (err_delay != 0) {
    --err_delay;
    ++flush_counts.flushes_error_delay;
    sys_log(LOG_INFO, "flushing delayed due to error\n");
    core_log(say.error_delay, DBG_STATE, "flushing delayed due to error\n");
    return false;
  }

  if (writing != 0 || table.lck != 0 || may_write != 1) {
    core_log(say.gate, DBG_STATE, "flushing delayed (writing == %d, lck == %d, may_write == %d)\n",
             static_cast<int>(writing), static_cast<int>(table.lck), may_write);
    ++flush_counts.flushes_postponed;
    return false;
  }
  const double started = monotonic_seconds();

  log_statistics(table);

  core_log(say.lck_taken, DBG_STATE, "lck = 1\n");
  table.lck = 1;
  DBG(DBG_MISC, "Total of %ld entries\n", static_cast<long>(table.plistsize));

  chain_start chains = chain_start::head;
  split_counts split = flush_split(table, force, chains);
  table.plistsize = split.hold;
  table.olistsize = split.write;
  table.reindex();
  // The flush's name, for its dump child and its writer alike.
  next_flush_mark(chains);

  if (dumping == 0) {
    dumping = 1;
    TELL_WAIT_INIT();
    dump_curr_list(table);
    TELL_CHILD();
    WAIT_CHILD();
    core_log(say.dump_synced, DBG_STATE, "parent: synchronized with dump child\n");
    TELL_WAIT_EXIT();
    core_log(say.dump_pid, DBG_STATE, "dumppid is %d\n", static_cast<int>(dumppid));
  }

  writing = 1;
  table.lck = 0;
  core_log(say.lck_released, DBG_STATE, "lck = 0\n");
  core_log(say.split, DBG_MISC, "Split into %ld [hold] and %ld [write] = %ld [total] entries\n",
           static_cast<long>(table.plistsize), static_cast<long>(table.olistsize),
           static_cast<long>(table.plistsize) + static_cast<long>(table.olistsize));

  handover_begin(table, table.olistsize, chains);
  TELL_WAIT_INIT();
  writer_started = monotonic_seconds();
  write_list(table);
  last_writer_status = -1;
  handover_forked(table, writepid);
  TELL_CHILD();
  WAIT_CHILD();
  core_log(say.writer_synced, DBG_STATE, "parent: synchronized with write child\n");
  TELL_WAIT_EXIT();
  core_log(say.writer_pid, DBG_STATE, "writepid is %d\n", static_cast<int>(writepid));

  // The records stay with the agent until the writer has ended (writer_handover.h).
  core_log(say.done, DBG_STATE, "done freeing\n");
  ++flush_counts.flushes_written;
  flush_counts.records_handed += table.olistsize;
  flush_counts.last_flush_seconds = monotonic_seconds() - started;
  return true;
}

// What the end of one of the flush's children means for it: writing or
// dumping is over; a writer's batch is settled (writer_handover.h), and a writer
// that failed starts the error delay.
void child_ended(record_table& table, const reaped_child& child) {
  const reap_routes& say = agent().reap;
  if (child.kind == child_kind::writer) {
    handover_settle(table, child.pid, child.status);
    writing = 0;
    flush_counts.last_writer_seconds = monotonic_seconds() - writer_started;
    if (child.by_signal()) {
      ++flush_counts.writers_killed;
      last_writer_status = -1;
      core_log(say.writer_killed, DBG_STATE | DBG_SIG, "  set writing to 0, ignored return code\n");
    } else if (child.exit_code() != 0) {
      ++flush_counts.writers_failed;
      err_delay = max_err_delay;
      last_writer_status = child.exit_code();
      core_log(say.writer_failed, DBG_STATE | DBG_SIG, "  set writing to 0, setting err_delay\n");
    } else {
      ++flush_counts.writers_ok;
      last_writer_status = 0;
      core_log(say.writer_done, DBG_STATE | DBG_SIG, "  set writing to 0\n");
    }
    return;
  }
  dumping = 0;
  if (child.by_signal()) {
    if (handed_to_last_writer)
      sys_log(LOG_ERR, "dump child %d killed by signal %d; its records went to the last writer\n",
              static_cast<int>(child.pid), WTERMSIG(child.status));
    else
      sys_log(LOG_ERR, "dump child %d killed by signal %d; its records stay in the table\n",
              static_cast<int>(child.pid), WTERMSIG(child.status));
    core_log(say.dump_killed, DBG_STATE | DBG_SIG, "  set dumping to 0, ignored return code\n");
  } else if (child.exit_code() != 0) {
    core_log(say.dump_failed, DBG_STATE | DBG_SIG, "  set dumping to 0, ignored error condition\n");
  } else {
    core_log(say.dump_done, DBG_STATE | DBG_SIG, "  set dumping to 0\n");
  }
}

// Reaps until *flag is 0 or the time left (in steps of CHILD_WAIT_STEP_MS)
// runs out; the time waited is taken from it, so waits for the writer and
// the dump child of one flush share one bound.
bool wait_flag_clear(record_table& table, volatile sig_atomic_t* flag, int& left_ms) {
  while (*flag != 0) {
    child_finished(table, SIGCHLD);
    if (*flag == 0) break;
    if (left_ms <= 0) return false;
    proc.wait_for_child(CHILD_WAIT_STEP_MS);
    left_ms -= CHILD_WAIT_STEP_MS;
  }
  return true;
}

// Writing is paused, in an error delay or still busy, or the last writer
// gave its records back: they wait in the spool for the writer of the next
// run. True when there were none.
bool spool_table(record_table& table) {
  uint32_t count = table.plistsize;
  if (count == 0) return true;
  uint32_t lost = spool_records(table.plist, count);
  if (handed_to_last_writer)
    sys_log(LOG_INFO, "last writer %d stored none of its records: %u records spooled\n", static_cast<int>(writepid),
            static_cast<unsigned>(count - lost));
  else
    sys_log(LOG_INFO, "final flush could not write: %u records spooled\n", static_cast<unsigned>(count - lost));
  for (int i = 0; i < TABLE_BUCKETS; ++i)
    while (ipdata* record = table.plist[i]) {
      table.plist[i] = record->next;
      free_record(record);
    }
  table.plistsize = 0;
  table.reindex();
  return false;
}

}  // namespace

split_counts split_table(ipdata** in, ipdata** out, time_t now_time, int fdelay, int force) {
  split_counts counts;
  // The chains are split all at once (chain_walk.h), each as if alone.
  ipdata* held[TABLE_BUCKETS];
  for (int i = 0; i < TABLE_BUCKETS; ++i) out[i] = held[i] = nullptr;
  walk_chains<chain_fetch::link>(in, [&](int bucket, ipdata* record) {
    if (force != 0 || now_time - record->when > static_cast<time_t>(fdelay)) {
      record->next = out[bucket];
      out[bucket] = record;
      ++counts.write;
    } else {
      record->next = held[bucket];
      held[bucket] = record;
      ++counts.hold;
    }
  });
  for (int i = 0; i < TABLE_BUCKETS; ++i) in[i] = held[i];
  return counts;
}

uint32_t early_flush_count(uint32_t size, uint32_t bound) {
  if (!table_reached(size, bound)) return 0;
  return size - static_cast<uint32_t>(static_cast<uint64_t>(bound) * 3 / 4);
}

namespace {
// Idle times told apart by the early flush, one second each; the last
// holds every longer one. A full table has millions of records but idle
// times of a few flush intervals, unless writing was held back for hours:
// then whatever waited longest goes first, together.
constexpr int AGE_BINS = 1 << 14;
}  // namespace

int early_flush_delay(ipdata* const* table, time_t now_time, uint32_t want, int fdelay) {
  std::array<uint32_t, AGE_BINS> records_idle{};
  walk_chains<chain_fetch::link>(table, [&](int, const ipdata* r) {
    const time_t idle = now_time - r->when;
    // Stamped after now (the clock was set back): the newest of all, and
    // only taken when everything goes.
    if (idle < 0) return;
    ++records_idle[static_cast<size_t>(std::min<time_t>(idle, AGE_BINS - 1))];
  });
  uint64_t taken = 0;
  for (int idle = AGE_BINS - 1; idle >= 0; --idle) {
    taken += records_idle[static_cast<size_t>(idle)];
    if (taken >= want) return std::min(fdelay, idle - 1);
  }
  return std::numeric_limits<int>::min();
}

void flush_full_table(record_table& table) {
  if (early_flush_count(table.plistsize, current_config().maxrecords) == 0) {
    // A flush came first, or a reread raised the bound.
    table.table_full = false;
    return;
  }
  // Only a flush that can run is tried: each attempt would count against
  // the error delay and log its gate, and the loop comes here after every
  // frame. The flag stays; the loop tries again after its next event (the
  // writer reaped, writing resumed, the error delay run out at the ticks).
  if (err_delay != 0 || writing != 0 || table.lck != 0 || may_write != 1) return;
  write_log(table, 0);
}

void core_start(record_table& table) {
  table.stats = statistics{};
  flush_counts = flush_metrics{};
  table.reset();
  handover_reset();
  handed_to_last_writer = false;
  dumping = 0;
  writing = 0;
  table.lck = 0;
  max_err_delay = current_config().err_delay;
  err_delay = 0;
  may_write = 1;
  table.now = proc.system_time();
  flush_identity_start(current_config().dumpname);
  last_check = next_write_log = 0;
  if (!offline_clock) proc.alarm(1);
}

void alarm_handler(record_table& table, int sig) {
  const flush_routes& say = agent().flush;
  core_log(say.tick, DBG_ANNOY, "got signal %d, handling\n", sig);
  ++table.now;
  // With the clock taken from a capture file there is no system time to
  // follow.
  if (!offline_clock && table.now - last_check > 60) {
    time_t system_now = proc.system_time();
    if (system_now != table.now) {
      long off = static_cast<long>(system_now - table.now);
      if (labs(off) > 2) DBG(DBG_MISC, "internal clock corrected (off by %d seconds)\n", static_cast<int>(off));
      table.now = system_now;
    }
    last_check = table.now;
  }
  if (table.now >= next_write_log) {
    core_log(say.flush_due, DBG_STATE, nullptr);
    write_log(table, 0);
    next_write_log = table.now + current_config().flush;
    core_log(say.flush_over, DBG_STATE, nullptr);
  }
  if (!offline_clock) proc.alarm(1);
}

core_snapshot core_metrics_snapshot(const record_table& table) {
  core_snapshot core;
  core.packets = &table.stats;
  core.records = table.plistsize;
  core.records_limit = current_config().maxrecords;
  core.flush = flush_counts;
  core.writer_running = writing != 0;
  core.writers = shared_writer_counts();
  return core;
}

namespace {

void write_metrics(const record_table& table) {
  if (core_metrics_wanted()) write_core_metrics(core_metrics_snapshot(table));
}

}  // namespace

// The metrics file follows every flush, the postponed ones too: a writer
// that hangs shows there while the agent waits for it.
void write_log(record_table& table, int force) {
  flush_once(table, force);
  write_metrics(table);
}

namespace {

// What the flush of one table hears of its children's ends.
class flush_listener final : public child_listener {
 public:
  explicit flush_listener(record_table& table) : table_(table) {}
  void ended(const reaped_child& child) override { child_ended(table_, child); }

 private:
  record_table& table_;
};

}  // namespace

void child_finished(record_table& table, int sig) {
  flush_listener listener(table);
  reap_children(sig, listener);
}

namespace {

// The final flush (write_log_final).
bool final_flush(record_table& table) {
  handover_leave_to_exit();
  handed_to_last_writer = false;
  int left_ms = FINAL_WRITER_WAIT_MS;
  if (!wait_flag_clear(table, &writing, left_ms)) {
    sys_log(LOG_INFO, "writer %d still at work at the stop\n", static_cast<int>(writepid));
    // A writer that has not yet journaled its batch gives it back for the
    // spool below; one that has leaves it in its journal.
    handover_stop(table);
  }
  // A dump child of the flush before may still write the records that this
  // flush takes: the final flush starts its own dump child only after that
  // one, so the last dump child is the one that removes the dump file.
  wait_flag_clear(table, &dumping, left_ms);

  if (!flush_once(table, 1)) return spool_table(table);
  handed_to_last_writer = true;

  left_ms = FINAL_WRITER_WAIT_MS;
  if (!wait_flag_clear(table, &writing, left_ms)) {
    sys_log(LOG_INFO, "writer %d still at work at the stop\n", static_cast<int>(writepid));
    if (handover_stop(table)) spool_table(table);
    return false;
  }
  // A last writer that ended before its journal held the batch stored none
  // of it and gave it back to the table, and no flush comes after this one:
  // the spool keeps the records for the first writer of the next run.
  const bool given_back = !spool_table(table);
  // The last dump child showed every record as handed to the last writer;
  // once that writer is done, the records are in the database or in the
  // spool, and a dump file would only show them again.
  if (wait_flag_clear(table, &dumping, left_ms)) unlink(current_config().dumpname.c_str());
  return !given_back && last_writer_status == 0;
}

}  // namespace

bool write_log_final(record_table& table) {
  bool written = final_flush(table);
  write_metrics(table);
  return written;
}
