#include "netflow/stop.h"

#include "common/base/debug_log.h"
#include "common/flush/flush.h"
#include "common/table/traffic_table.h"
#include "common/flush/writer_handover.h"
#include "netflow/collector.h"
#include "netflow/exporter_stats.h"

namespace {

// After a fatal trace: a writer still at work may yet give its records back.
int fatal_stop(record_table& table, int status) {
  if (table.plistsize != 0 || handover_records() != 0) write_log_final(table);
  return status;
}

}  // namespace

int stop_collector(record_table& table, int status) {
  if (status != 0) return fatal_stop(table, status);
  // What the exporters sent before the stop is counted, not dropped, and
  // goes out with the final flush.
  if (!receive_left_over()) return fatal_stop(table, 1);
  exporter_stats_at_stop(table.now);
  DBG(DBG_STATE, "final flush\n");
  write_log_final(table);
  return 0;
}
