#include "common/flush.h"

#include <syslog.h>

#include <cstdlib>
#include <new>

#include "common/agent.h"
#include "common/children.h"
#include "common/config.h"
#include "common/core_log.h"
#include "common/debug_log.h"
#include "common/proc_seam.h"
#include "common/writer.h"

int may_write = 0;
volatile sig_atomic_t writing = 0;
volatile sig_atomic_t dumping = 0;
int err_delay = 0;
int max_err_delay = 0;
int running = 0;
void (*agent_statistics)() = nullptr;
bool offline_clock = false;

namespace {

time_t last_check = 0;      // now at the last comparison with the system clock
time_t next_write_log = 0;  // now from which the next flush is due

// One wait for a child is at most this long; the bounds count them.
constexpr int CHILD_WAIT_STEP_MS = 100;

bool flowing() { return this_agent == agent_kind::tollflow; }

void log_statistics() {
  if ((debug_level & DBG_STATS) == 0 || packets == nullptr) return;
  const statistics& s = *packets;
  DBG(DBG_STATS, "ignored: %ld netignored: %ld local:%ld ip:%ld unenc:%ld notdev:%ld dropped:%ld\n",
      static_cast<long>(s.ignored), static_cast<long>(s.netignored), static_cast<long>(s.local),
      static_cast<long>(s.ip), static_cast<long>(s.unenc), static_cast<long>(s.notdev),
      static_cast<long>(s.dropped));
  DBG(DBG_STATS, "udp: %ld tcp:%ld icmp:%ld other:%ld\n", static_cast<long>(s.ip_udp),
      static_cast<long>(s.ip_tcp), static_cast<long>(s.ip_icmp), static_cast<long>(s.ip_other));
  if (list_lookups != 0)
    DBG(DBG_STATS, "lookups:%d compares:%d compares/lookup:%f\n", static_cast<int>(list_lookups),
        static_cast<int>(list_compares),
        static_cast<double>(list_compares) / static_cast<double>(list_lookups));
  if (agent_statistics != nullptr) agent_statistics();
}

// Following a chain waits for one record after the other: a few chains are
// freed side by side, so that their cache misses overlap.
void free_olist() {
  constexpr int LANES = 8;
  static_assert(TABLE_BUCKETS % LANES == 0);
  for (int first = 0; first < TABLE_BUCKETS; first += LANES) {
    ipdata* at[LANES];
    int going = 0;
    for (int k = 0; k < LANES; ++k) {
      at[k] = olist[first + k];
      olist[first + k] = nullptr;
      if (at[k] != nullptr) ++going;
    }
    while (going > 0)
      for (int k = 0; k < LANES; ++k) {
        ipdata* record = at[k];
        if (record == nullptr) continue;
        at[k] = record->next;
        free_record(record);
        if (at[k] == nullptr) --going;
      }
  }
}

// write_log; true when the flush passed the error delay and the gate and
// handed the records to a writer.
bool flush_once(int force) {
  agent_line(DBG_STATE, "write_log called\n", "Write log called \n");

  if (err_delay != 0) {
    --err_delay;
    sys_log(LOG_INFO, "flushing delayed due to error\n");
    if (!flowing()) DBG(DBG_STATE, "flushing delayed due to error\n");
    return false;
  }

  if (writing != 0 || lck != 0 || may_write != 1) {
    agent_line(DBG_STATE, "flushing delayed (writing == %d, lck == %d, may_write == %d)\n", nullptr,
               static_cast<int>(writing), static_cast<int>(lck), may_write);
    return false;
  }

  log_statistics();

  agent_line(DBG_STATE, "lck = 1\n", "lck = 1 \n");
  lck = 1;
  DBG(DBG_MISC, "Total of %ld entries\n", static_cast<long>(plistsize));

  split_counts split = split_table(plist, olist, now, cfg ? cfg->fdelay : 60, force);
  plistsize = split.hold;
  olistsize = split.write;
  traffic_table_reindex();

  if (dumping == 0) {
    dumping = 1;
    TELL_WAIT_INIT();
    dump_curr_list();
    TELL_CHILD();
    WAIT_CHILD();
    agent_line(DBG_STATE, "parent: synchronized with dump child\n",
               "parent: synchronized with dump child \n");
    TELL_WAIT_EXIT();
    agent_line(DBG_STATE, "dumppid is %d\n", nullptr, static_cast<int>(dumppid));
  }

  writing = 1;
  lck = 0;
  agent_line(DBG_STATE, "lck = 0\n", "lck = 0 \n");
  if (!flowing())
    DBG(DBG_MISC, "Split into %ld [hold] and %ld [write] = %ld [total] entries\n",
        static_cast<long>(plistsize), static_cast<long>(olistsize),
        static_cast<long>(plistsize) + static_cast<long>(olistsize));

  TELL_WAIT_INIT();
  write_list();
  TELL_CHILD();
  WAIT_CHILD();
  agent_line(DBG_STATE, "parent: synchronized with write child\n",
             "parent: synchronized with write child \n");
  TELL_WAIT_EXIT();
  agent_line(DBG_STATE, "writepid is %d\n", "writepid is %d \n", static_cast<int>(writepid));

  free_olist();
  agent_line(DBG_STATE, "done freeing\n", "Done freeing \n");
  return true;
}

// Reaps until *flag is 0 or the bound (in steps of CHILD_WAIT_STEP_MS) runs out.
bool wait_flag_clear(volatile sig_atomic_t* flag, int bound_ms) {
  for (int waited = 0; *flag != 0; waited += CHILD_WAIT_STEP_MS) {
    child_finished(SIGCHLD);
    if (*flag == 0) break;
    if (waited >= bound_ms) return false;
    proc.wait_for_child(CHILD_WAIT_STEP_MS);
  }
  return true;
}

}  // namespace

split_counts split_table(ipdata** in, ipdata** out, time_t now_time, int fdelay, int force) {
  split_counts counts;
  for (int i = 0; i < TABLE_BUCKETS; ++i) {
    ipdata* chain = in[i];
    ipdata* tlist = nullptr;
    out[i] = nullptr;
    while (chain != nullptr) {
      ipdata* record = chain;
      chain = chain->next;
      if (force != 0 || now_time - record->when > static_cast<time_t>(fdelay)) {
        record->next = out[i];
        out[i] = record;
        ++counts.write;
      } else {
        record->next = tlist;
        tlist = record;
        ++counts.hold;
      }
    }
    in[i] = tlist;
  }
  return counts;
}

int core_start() {
  delete packets;
  packets = new (std::nothrow) statistics{};
  if (packets == nullptr) return 1;
  traffic_table_reset();
  dumping = 0;
  writing = 0;
  lck = 0;
  max_err_delay = cfg ? cfg->err_delay : 3;
  err_delay = 0;
  may_write = 1;
  now = proc.system_time();
  last_check = next_write_log = 0;
  if (!offline_clock) proc.alarm(1);
  running = 1;
  return 0;
}

void do_initial() {
  if (core_start() != 0) {
    sys_log(LOG_ERR, "out of memory");
    exit(0);
  }
}

void alarm_handler(int sig) {
  if (!flowing()) DBG(DBG_ANNOY, "got signal %d, handling\n", sig);
  ++now;
  // With the clock taken from a capture file there is no system time to
  // follow.
  if (!offline_clock && now - last_check > 60) {
    time_t system_now = proc.system_time();
    if (system_now != now) {
      long off = static_cast<long>(system_now - now);
      if (labs(off) > 2) DBG(DBG_MISC, "internal clock corrected (off by %d seconds)\n", static_cast<int>(off));
      now = system_now;
    }
    last_check = now;
  }
  if (now >= next_write_log) {
    if (flowing()) sys_log(LOG_ERR, "Calling write log \n");
    write_log(0);
    next_write_log = now + (cfg ? cfg->flush : 300);
    if (flowing()) sys_log(LOG_ERR, "Write log finished \n");
  }
  if (!offline_clock) proc.alarm(1);
}

void write_log(int force) { flush_once(force); }

bool write_log_final() {
  if (!wait_flag_clear(&writing, FINAL_WRITER_WAIT_MS))
    sys_log(LOG_INFO, "writer %d still at work at the stop\n", static_cast<int>(writepid));

  if (!flush_once(1)) {
    // Writing is paused, in an error delay or still busy: the records wait
    // in the spool for the writer of the next run.
    uint32_t count = plistsize;
    if (count == 0) return true;
    uint32_t lost = spool_records(plist, count);
    sys_log(LOG_INFO, "final flush could not write: %u records spooled\n",
            static_cast<unsigned>(count - lost));
    for (int i = 0; i < TABLE_BUCKETS; ++i)
      while (ipdata* record = plist[i]) {
        plist[i] = record->next;
        free_record(record);
      }
    plistsize = 0;
    return false;
  }

  bool writer_done = wait_flag_clear(&writing, FINAL_WRITER_WAIT_MS);
  // The last dump child removes the dump file: let it finish with the writer.
  wait_flag_clear(&dumping, writer_done ? CHILD_WAIT_STEP_MS * 20 : 0);
  if (!writer_done) {
    sys_log(LOG_INFO, "writer %d still at work at the stop\n", static_cast<int>(writepid));
    return false;
  }
  return last_writer_status == 0;
}
