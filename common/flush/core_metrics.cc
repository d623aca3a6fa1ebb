/*
 * Turns a snapshot of the core's counters into the text of the metrics file and replaces that file
 * with it. The flush calls write_core_metrics, which does nothing unless the configuration names a
 * file; otherwise it reads the waiting count from the end of the spool, has core_metrics_text
 * build the whole text, and only then writes. The text is built family by family, with the agent's
 * own families last. No state is kept here between calls: whether the last write failed lives in
 * the caller's flag.
 */
#include "common/flush/core_metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/base/agent_profile.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/writer/spool.h"
#include "common/table/traffic_table.h"
#include "common/base/unique_fd.h"
#include "common/base/version.h"
#include "common/records/writer_counts.h"

namespace {

// The count of the spool's end line "end N" (spool.h), read from the end of
// the file alone: a spool may hold millions of records. 0 without a spool or
// without a readable end line.
uint64_t spool_records_waiting(const std::string& spool) {
  // Larger than the 40 bytes aimed at: a file that grows between fstat and pread can give up to
  // 47, and the last byte stays free for the terminating zero.
  char tail[48] = "";
  ssize_t got = 0;
  {
    const unique_fd fd(open(spool.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return 0;
    struct stat st {};
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      // A file of 1000 bytes is read from 960, one of 25 bytes from 0. The longest end line, "end
      // " with 20 digits and a newline, takes 25 bytes, so 40 hold it whole.
      const off_t from = st.st_size > 40 ? st.st_size - 40 : 0;
      got = pread(fd.get(), tail, sizeof tail - 1, from);
    }
  }
  if (got <= 0) return 0;
  tail[got] = '\0';
  std::string_view text(tail, static_cast<size_t>(got));
  // Without a final newline the last line may be cut short, and its digits would give too small a
  // number.
  if (!text.ends_with('\n')) return 0;
  text.remove_suffix(1);
  // "...\nend 12\n" has become "...\nend 12" here, so the last line is "end 12" and the count 12.
  // With no newline left, the text read is taken as one line.
  const size_t line = text.rfind('\n');
  std::string_view last = line == std::string_view::npos ? text : text.substr(line + 1);
  if (!last.starts_with("end ")) return 0;
  // strtoull needs a terminated string, which a string_view does not promise, hence the copy. Text
  // that does not start with a number gives 0.
  return std::strtoull(std::string(last.substr(4)).c_str(), nullptr, 10);
}

void statistics_families(metrics_text& m, const statistics& s) {
  m.counter("tollmark_ip_total", "Frames or flow records that passed the rules (IPv4, an end in a segment)", s.ip);
  m.family("tollmark_ip_protocol_total", "counter", "Frames or flow records that passed the rules, by IP protocol");
  m.sample("tollmark_ip_protocol_total", s.ip_tcp, "protocol=\"tcp\"");
  m.sample("tollmark_ip_protocol_total", s.ip_udp, "protocol=\"udp\"");
  m.sample("tollmark_ip_protocol_total", s.ip_icmp, "protocol=\"icmp\"");
  m.sample("tollmark_ip_protocol_total", s.ip_other, "protocol=\"other\"");
  m.counter("tollmark_ignored_total", "Frames or flow records ignored: not IPv4, no end in a segment, or hostlimit",
            s.ignored);
  m.counter("tollmark_netignored_total", "Frames or flow records of an ignorenet network, dropped", s.netignored);
  m.counter("tollmark_local_total", "Frames or flow records local under ignoremask, dropped", s.local);
  m.counter("tollmark_dropped_total", "Frames or flow records that passed the rules but found no room in the table",
            s.dropped);
  m.counter("tollmark_unenc_total", "The statistics counter unenc (never counted)", s.unenc);
  m.counter("tollmark_notdev_total", "The statistics counter notdev (never counted)", s.notdev);
  m.counter("tollmark_early_flushes_total", "Flushes that came at once because the table reached maxrecords",
            s.early_flushes);
}

// Each run of flush_once raises exactly one of the three flush outcomes, so their sum is the
// number of attempts.
void flush_families(metrics_text& m, const flush_metrics& f, bool writer_running) {
  m.family("tollmark_flushes_total", "counter", "Flushes, by what became of them");
  m.sample("tollmark_flushes_total", f.flushes_written, "outcome=\"written\"");
  m.sample("tollmark_flushes_total", f.flushes_postponed, "outcome=\"postponed\"");
  m.sample("tollmark_flushes_total", f.flushes_error_delay, "outcome=\"error_delay\"");
  m.gauge("tollmark_flush_duration_seconds", "The agent's part of the last flush that handed records over",
          f.last_flush_seconds);
  m.counter("tollmark_records_written_total", "Records handed to writer children", f.records_handed);
  m.family("tollmark_writers_total", "counter", "Writer children reaped, by how they ended");
  m.sample("tollmark_writers_total", f.writers_ok, "outcome=\"ok\"");
  m.sample("tollmark_writers_total", f.writers_failed, "outcome=\"failed\"");
  m.sample("tollmark_writers_total", f.writers_killed, "outcome=\"killed\"");
  m.gauge("tollmark_writer_duration_seconds", "Start to end of the last writer child reaped", f.last_writer_seconds);
  m.gauge("tollmark_writer_running", "1 while a writer child is at work", writer_running ? 1.0 : 0.0);
}

// Counted by the writer children themselves, in the block they share with
// the agent.
void unowned_families(metrics_text& m, const writer_counts* w) {
  // Without a shared block both counters are still written, as 0. The two relaxed loads are
  // independent: a writer at work may have raised one and not yet the other.
  m.counter("tollmark_unowned_records_total",
            "Records stored with vg_id 0 by writers: no staff network holds their local address",
            w != nullptr ? w->unowned_records.load(std::memory_order_relaxed) : 0);
  m.counter("tollmark_unowned_bytes_total", "Bytes in of the records stored with vg_id 0, charged to no account",
            w != nullptr ? w->unowned_bytes.load(std::memory_order_relaxed) : 0);
}

}  // namespace

// Only the difference of two calls means anything; setting the system clock does not distort it. 5
// s and 250000000 ns give 5.25.
double monotonic_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string core_metrics_text(const core_snapshot& core, uint64_t spool_records) {
  std::string labels = metric_label("agent", agent().name);
  const agent_metrics_hooks* own_part = core.agent;
  if (own_part != nullptr && own_part->labels) {
    std::string own = own_part->labels();
    // An empty answer must add no comma, or the label list would end in one.
    if (!own.empty()) labels += "," + own;
  }
  metrics_text m(labels);
  m.family("tollmark_build_info", "gauge", "The release of the agent, in its label version");
  m.sample("tollmark_build_info", uint64_t{1}, metric_label("version", tollmark_version()));
  // Without statistics these families are left out altogether, not shown as 0.
  if (core.packets != nullptr) statistics_families(m, *core.packets);
  m.gauge("tollmark_records", "Traffic records in the table, still collecting traffic", core.records);
  m.gauge("tollmark_records_limit", "The configuration's maxrecords (0: no bound)", core.records_limit);
  flush_families(m, core.flush, core.writer_running);
  unowned_families(m, core.writers);
  m.gauge("tollmark_spool_records", "Records waiting in the spool for a later writer",
          static_cast<double>(spool_records));
  if (own_part != nullptr && own_part->families) own_part->families(m);
  return m.text();
}

bool core_metrics_wanted(const config* conf) { return conf != nullptr && !conf->metricsfile.empty(); }

void write_core_metrics(const core_snapshot& core, const config* loaded, bool& failing) {
  if (!core_metrics_wanted(loaded)) return;
  const config& conf = *loaded;
  const std::string text = core_metrics_text(core, spool_records_waiting(spool_path(conf.dumpname)));
  if (write_metrics_file(conf.metricsfile, text)) {
    failing = false;
    return;
  }
  // failing is a latch: of the results fail, fail, success, fail, the first and the last are
  // logged.
  if (failing) return;
  failing = true;
  // %m prints the text for errno, so no call that may change errno belongs between the failed
  // write and this line.
  sys_log(LOG_WARNING, "cannot write metrics file %s: %m\n", conf.metricsfile.c_str());
}
