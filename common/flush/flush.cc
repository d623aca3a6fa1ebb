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

namespace {

void log_statistics(const accounting_core& core) {
  if ((debug_level() & DBG_STATS) == 0) return;
  const record_table& table = core.table;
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
  if (core.agent_statistics) core.agent_statistics();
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
split_counts flush_split(record_table& table, const config& conf, int force, chain_start& chains) {
  const int fdelay = conf.fdelay;
  const uint32_t bound = conf.maxrecords;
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
bool flush_once(accounting_core& core, int force) {
  const flush_routes& say = agent().flush;
  record_table& table = core.table;
  flush_state& f = core.flush;
  child_set& children = core.children;
  core_log(say.called, DBG_STATE, "write_log called\n");

  // The names that only records freed since the last flush held; a
  // postponed flush forgets them too.
  device_names().sweep();
  user_names().sweep();

  if (f.err_delay != 0) {
    --f.err_delay;
    ++f.counts.flushes_error_delay;
    sys_log(LOG_INFO, "flushing delayed due to error\n");
    core_log(say.error_delay, DBG_STATE, "flushing delayed due to error\n");
    return false;
  }

  if (f.writing != 0 || table.lck != 0 || f.may_write != 1) {
    core_log(say.gate, DBG_STATE, "flushing delayed (writing == %d, lck == %d, may_write == %d)\n",
             static_cast<int>(f.writing), static_cast<int>(table.lck), f.may_write);
    ++f.counts.flushes_postponed;
    return false;
  }
  const double started = monotonic_seconds();

  log_statistics(core);

  core_log(say.lck_taken, DBG_STATE, "lck = 1\n");
  table.lck = 1;
  DBG(DBG_MISC, "Total of %ld entries\n", static_cast<long>(table.plistsize));

  chain_start chains = chain_start::head;
  split_counts split = flush_split(table, core.conf(), force, chains);
  table.plistsize = split.hold;
  table.olistsize = split.write;
  table.reindex();
  // The flush's name, for its dump child and its writer alike.
  core.flushes.next(chains, core.conf().dumpname);

  if (f.dumping == 0) {
    f.dumping = 1;
    TELL_WAIT_INIT(children);
    dump_curr_list(core);
    TELL_CHILD(children);
    WAIT_CHILD(children);
    core_log(say.dump_synced, DBG_STATE, "parent: synchronized with dump child\n");
    TELL_WAIT_EXIT(children);
    core_log(say.dump_pid, DBG_STATE, "dumppid is %d\n", static_cast<int>(children.dumppid));
  }

  f.writing = 1;
  table.lck = 0;
  core_log(say.lck_released, DBG_STATE, "lck = 0\n");
  core_log(say.split, DBG_MISC, "Split into %ld [hold] and %ld [write] = %ld [total] entries\n",
           static_cast<long>(table.plistsize), static_cast<long>(table.olistsize),
           static_cast<long>(table.plistsize) + static_cast<long>(table.olistsize));

  handover_begin(core.handover, table, core.conf(), table.olistsize, chains, core.flushes.current());
  TELL_WAIT_INIT(children);
  f.writer_started = monotonic_seconds();
  write_list(core);
  f.last_writer_status = -1;
  handover_forked(core.handover, table, children.writepid);
  TELL_CHILD(children);
  WAIT_CHILD(children);
  core_log(say.writer_synced, DBG_STATE, "parent: synchronized with write child\n");
  TELL_WAIT_EXIT(children);
  core_log(say.writer_pid, DBG_STATE, "writepid is %d\n", static_cast<int>(children.writepid));

  // The records stay with the agent until the writer has ended (writer_handover.h).
  core_log(say.done, DBG_STATE, "done freeing\n");
  ++f.counts.flushes_written;
  f.counts.records_handed += table.olistsize;
  f.counts.last_flush_seconds = monotonic_seconds() - started;
  return true;
}

// What the end of one of the flush's children means for it: writing or
// dumping is over; a writer's batch is settled (writer_handover.h), and a writer
// that failed starts the error delay.
void child_ended(accounting_core& core, const reaped_child& child) {
  const reap_routes& say = agent().reap;
  flush_state& f = core.flush;
  if (child.kind == child_kind::writer) {
    handover_settle(core.handover, core.table, child.pid, child.status);
    f.writing = 0;
    f.counts.last_writer_seconds = monotonic_seconds() - f.writer_started;
    if (child.by_signal()) {
      ++f.counts.writers_killed;
      f.last_writer_status = -1;
      core_log(say.writer_killed, DBG_STATE | DBG_SIG, "  set writing to 0, ignored return code\n");
    } else if (child.exit_code() != 0) {
      ++f.counts.writers_failed;
      f.err_delay = f.max_err_delay;
      f.last_writer_status = child.exit_code();
      core_log(say.writer_failed, DBG_STATE | DBG_SIG, "  set writing to 0, setting err_delay\n");
    } else {
      ++f.counts.writers_ok;
      f.last_writer_status = 0;
      core_log(say.writer_done, DBG_STATE | DBG_SIG, "  set writing to 0\n");
    }
    return;
  }
  f.dumping = 0;
  if (child.by_signal()) {
    if (f.handed_to_last_writer)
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

// The stop's kill of a writer whose journal does not hold its batch yet
// (handover_stop), which reaps it there: it is no child to ask for again.
bool stop_writer(accounting_core& core) {
  const bool reaped = handover_stop(core.handover, core.table);
  if (reaped) core.children.reaped_elsewhere(core.children.writepid);
  return reaped;
}

// Reaps until *flag is 0 or the time left (in steps of CHILD_WAIT_STEP_MS)
// runs out; the time waited is taken from it, so waits for the writer and
// the dump child of one flush share one bound.
bool wait_flag_clear(accounting_core& core, const int* flag, int& left_ms) {
  while (*flag != 0) {
    child_finished(core, SIGCHLD);
    if (*flag == 0) break;
    if (left_ms <= 0) return false;
    proc().wait_for_child(CHILD_WAIT_STEP_MS);
    left_ms -= CHILD_WAIT_STEP_MS;
  }
  return true;
}

// Writing is paused, in an error delay or still busy, or the last writer
// gave its records back: they wait in the spool for the writer of the next
// run. True when there were none.
bool spool_table(accounting_core& core) {
  record_table& table = core.table;
  uint32_t count = table.plistsize;
  if (count == 0) return true;
  uint32_t lost = spool_records(table.plist, count, core.conf());
  if (core.flush.handed_to_last_writer)
    sys_log(LOG_INFO, "last writer %d stored none of its records: %u records spooled\n",
            static_cast<int>(core.children.writepid), static_cast<unsigned>(count - lost));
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

void flush_full_table(accounting_core& core) {
  record_table& table = core.table;
  const flush_state& f = core.flush;
  if (early_flush_count(table.plistsize, core.conf().maxrecords) == 0) {
    // A flush came first, or a reread raised the bound.
    table.table_full = false;
    return;
  }
  // Only a flush that can run is tried: each attempt would count against
  // the error delay and log its gate, and the loop comes here after every
  // frame. The flag stays; the loop tries again after its next event (the
  // writer reaped, writing resumed, the error delay run out at the ticks).
  if (f.err_delay != 0 || f.writing != 0 || table.lck != 0 || f.may_write != 1) return;
  write_log(core, 0);
}

void core_start(accounting_core& core) {
  record_table& table = core.table;
  flush_state& f = core.flush;
  table.stats = statistics{};
  f.counts = flush_metrics{};
  table.reset();
  handover_reset(core.handover);
  f.handed_to_last_writer = false;
  f.dumping = 0;
  f.writing = 0;
  table.lck = 0;
  f.max_err_delay = core.conf().err_delay;
  f.err_delay = 0;
  f.may_write = 1;
  table.now = proc().system_time();
  core.flushes.start(core.conf().dumpname);
  f.last_check = f.next_write_log = 0;
  if (!core.offline_clock) proc().alarm(1);
}

void alarm_handler(accounting_core& core, int sig) {
  const flush_routes& say = agent().flush;
  record_table& table = core.table;
  flush_state& f = core.flush;
  core_log(say.tick, DBG_ANNOY, "got signal %d, handling\n", sig);
  ++table.now;
  // With the clock taken from a capture file there is no system time to
  // follow.
  if (!core.offline_clock && table.now - f.last_check > 60) {
    time_t system_now = proc().system_time();
    if (system_now != table.now) {
      long off = static_cast<long>(system_now - table.now);
      if (labs(off) > 2) DBG(DBG_MISC, "internal clock corrected (off by %d seconds)\n", static_cast<int>(off));
      table.now = system_now;
    }
    f.last_check = table.now;
  }
  if (table.now >= f.next_write_log) {
    core_log(say.flush_due, DBG_STATE, nullptr);
    write_log(core, 0);
    f.next_write_log = table.now + core.conf().flush;
    core_log(say.flush_over, DBG_STATE, nullptr);
  }
  if (!core.offline_clock) proc().alarm(1);
}

core_snapshot core_metrics_snapshot(const accounting_core& core) {
  core_snapshot snapshot;
  snapshot.packets = &core.table.stats;
  snapshot.records = core.table.plistsize;
  snapshot.records_limit = core.conf().maxrecords;
  snapshot.flush = core.flush.counts;
  snapshot.writer_running = core.flush.writing != 0;
  snapshot.writers = shared_writer_counts();
  snapshot.agent = &core.agent_metrics;
  return snapshot;
}

namespace {

void write_metrics(accounting_core& core) {
  const config* conf = core.config_in_force.get();
  if (core_metrics_wanted(conf)) write_core_metrics(core_metrics_snapshot(core), conf, core.flush.metrics_failing);
}

}  // namespace

// The metrics file follows every flush, the postponed ones too: a writer
// that hangs shows there while the agent waits for it.
void write_log(accounting_core& core, int force) {
  flush_once(core, force);
  write_metrics(core);
}

namespace {

// What the flush of one core hears of its children's ends.
class flush_listener final : public child_listener {
 public:
  explicit flush_listener(accounting_core& core) : core_(core) {}
  void ended(const reaped_child& child) override { child_ended(core_, child); }

 private:
  accounting_core& core_;
};

}  // namespace

void child_finished(accounting_core& core, int sig) {
  flush_listener listener(core);
  reap_children(core.children, sig, listener);
}

namespace {

// The final flush (write_log_final).
bool final_flush(accounting_core& core) {
  flush_state& f = core.flush;
  handover_leave_to_exit(core.handover);
  f.handed_to_last_writer = false;
  int left_ms = FINAL_WRITER_WAIT_MS;
  if (!wait_flag_clear(core, &f.writing, left_ms)) {
    sys_log(LOG_INFO, "writer %d still at work at the stop\n", static_cast<int>(core.children.writepid));
    // A writer that has not yet journaled its batch gives it back for the
    // spool below; one that has leaves it in its journal.
    stop_writer(core);
  }
  // A dump child of the flush before may still write the records that this
  // flush takes: the final flush starts its own dump child only after that
  // one, so the last dump child is the one that removes the dump file.
  wait_flag_clear(core, &f.dumping, left_ms);

  if (!flush_once(core, 1)) return spool_table(core);
  f.handed_to_last_writer = true;

  left_ms = FINAL_WRITER_WAIT_MS;
  if (!wait_flag_clear(core, &f.writing, left_ms)) {
    sys_log(LOG_INFO, "writer %d still at work at the stop\n", static_cast<int>(core.children.writepid));
    if (stop_writer(core)) spool_table(core);
    return false;
  }
  // A last writer that ended before its journal held the batch stored none
  // of it and gave it back to the table, and no flush comes after this one:
  // the spool keeps the records for the first writer of the next run.
  const bool given_back = !spool_table(core);
  // The last dump child showed every record as handed to the last writer;
  // once that writer is done, the records are in the database or in the
  // spool, and a dump file would only show them again.
  if (wait_flag_clear(core, &f.dumping, left_ms)) unlink(core.conf().dumpname.c_str());
  return !given_back && f.last_writer_status == 0;
}

}  // namespace

bool write_log_final(accounting_core& core) {
  bool written = final_flush(core);
  write_metrics(core);
  return written;
}
