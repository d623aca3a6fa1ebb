// Which sources the collector reads. With an exporter list (keyword
// "exporter", config.h) a datagram from any other source is counted and
// not read; without one every source is read. UDP sources can be forged:
// the list keeps out strays and mistakes (a router pointed at the wrong
// collector, a scan of the port), a firewall keeps out forgery.
//
// The sources turned away are logged once an hour each, from a fixed table,
// and at most SOURCE_LINES_PER_MINUTE of them a minute: a flood from many
// addresses gives a summary line a minute instead of a line each. The check
// runs per datagram and allocates nothing and makes no system call; the
// lines are written from the tick (report). Every input of the collector
// asks the same filter, so the list and its counts are one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "common/base/ipv6.h"
#include "netflow/exporter_address.h"

class exporter_filter {
 public:
  static constexpr size_t NOTED_SOURCES = 1024;  // a power of two
  static constexpr size_t PROBES = 16;
  static constexpr time_t SOURCE_LOG_INTERVAL = 3600;
  static constexpr unsigned SOURCE_LINES_PER_MINUTE = 10;
  static constexpr time_t SUMMARY_INTERVAL = 60;

  exporter_filter() { reset(); }

  // Whether a datagram from sender is read under list (an empty list reads
  // every source). One that is not is counted and its source noted for the
  // log.
  bool admits(const exporter_address& sender, const std::vector<ipv6_network>& list, time_t when) {
    if (list.empty() || on_ipv6_netlist(sender.bytes, list)) [[likely]]
      return true;
    turn_away(sender, when);
    return false;
  }

  // Logs at LOG_WARNING what admits noted since the last call: a line for
  // each source not logged in the last hour (within the minute's lines), and
  // once a minute the datagrams of the sources beyond them. From the tick.
  void report(time_t when);

  // Datagrams turned away since the start.
  uint64_t unlisted() const { return unlisted_; }

  void reset();

 private:
  struct noted_source {
    exporter_address source;
    time_t logged_at = 0;
    bool used = false;
  };

  enum class noting { line_noted, logged_lately, no_line };

  void turn_away(const exporter_address& sender, time_t when);
  // A line for sender, unless it had one in the last hour or the minute's
  // lines are spent.
  noting note_line(const exporter_address& sender, time_t when);

  noted_source noted_[NOTED_SOURCES];
  exporter_address pending_[SOURCE_LINES_PER_MINUTE];  // lines to write at the next report
  unsigned pending_count_ = 0;
  unsigned lines_left_ = SOURCE_LINES_PER_MINUTE;       // in this minute
  time_t minute_start_ = 0;
  uint64_t unlogged_ = 0;                               // datagrams of this minute beyond the lines
  exporter_address unlogged_example_;
  uint64_t unlisted_ = 0;
};

// The collector's filter.
extern exporter_filter flow_exporters;

// The start's warning when the configuration has no exporter list.
void warn_without_exporter_list(int port);
