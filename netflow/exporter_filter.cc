/*
 * Counts the datagrams of sources outside the exporter list and decides which of those sources
 * earn a log line. turn_away asks note_line, which queues a source in pending_ while its hourly
 * limit and the minute's budget allow; a datagram refused for want of budget or table room goes
 * into unlogged_ instead. report, run from the tick, writes out both and renews the budget.
 */
#include "netflow/exporter_filter.h"

#include <cinttypes>

#include "netflow/trace_log.h"

exporter_filter flow_exporters;

void exporter_filter::reset() {
  for (noted_source& n : noted_) n = noted_source{};
  pending_count_ = 0;
  lines_left_ = SOURCE_LINES_PER_MINUTE;
  minute_start_ = 0;
  unlogged_ = 0;
  unlisted_ = 0;
}

exporter_filter::noting exporter_filter::note_line(const exporter_address& sender, time_t when) {
  const size_t home = exporter_hash(sender) & (NOTED_SOURCES - 1);
  noted_source* place = nullptr;
  // The search goes on past a free place, since the sender may sit further along. A home of 1020
  // probes 1020 to 1023, then 0 to 11.
  for (size_t n = 0; n < PROBES; ++n) {
    noted_source& e = noted_[(home + n) & (NOTED_SOURCES - 1)];
    if (e.used && e.source == sender) {
      if (when - e.logged_at < SOURCE_LOG_INTERVAL) return noting::logged_lately;
      place = &e;
      break;
    }
    // A place whose source was logged over an hour ago may be taken.
    if (place == nullptr && (!e.used || when - e.logged_at >= SOURCE_LOG_INTERVAL)) place = &e;
  }
  if (place == nullptr || lines_left_ == 0) return noting::no_line;
  *place = {.source = sender, .logged_at = when, .used = true};
  --lines_left_;
  // Needs no bound check: pending_count_ and lines_left_ together stay within
  // SOURCE_LINES_PER_MINUTE, because report empties the queue before it refills the budget.
  pending_[pending_count_++] = sender;
  return noting::line_noted;
}

void exporter_filter::turn_away(const exporter_address& sender, time_t when) {
  ++unlisted_;
  // Beyond the minute's lines (or the table's room near its home) the
  // datagram goes into the summary.
  if (note_line(sender, when) == noting::no_line && unlogged_++ == 0) unlogged_example_ = sender;
}

void exporter_filter::report(time_t when) {
  for (unsigned i = 0; i < pending_count_; ++i)
    trace_log(2, "main", "datagram from %s not read: no exporter line lists it (counted; logged once an hour per address)",
            exporter_name(pending_[i]).text);
  pending_count_ = 0;
  if (when - minute_start_ < SUMMARY_INTERVAL) return;
  if (unlogged_ != 0)
    trace_log(2, "main",
            "datagrams from unlisted exporters not read in the last minute: %" PRIu64
            " from addresses not logged one by one (for example %s)",
            unlogged_, exporter_name(unlogged_example_).text);
  unlogged_ = 0;
  lines_left_ = SOURCE_LINES_PER_MINUTE;
  minute_start_ = when;
}

void warn_without_exporter_list(int port) {
  trace_log(2, "main", "no exporter list: any host that reaches port %d is billed", port);
}
