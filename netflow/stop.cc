#include "netflow/stop.h"

#include "common/base/debug_log.h"
#include "common/flush/flush.h"
#include "common/table/traffic_table.h"
#include "common/flush/writer_handover.h"
#include "netflow/collector.h"
#include "netflow/exporter_stats.h"

namespace {

// After a fatal trace: a writer still at work may yet give its records back.
int fatal_stop(int status) {
  if (packets != nullptr && (plistsize != 0 || handover_records() != 0)) write_log_final();
  return status;
}

}  // namespace

int stop_collector(int status) {
  if (status != 0) return fatal_stop(status);
  // What the exporters sent before the stop is counted, not dropped, and
  // goes out with the final flush.
  if (!receive_left_over()) return fatal_stop(1);
  exporter_stats_at_stop();
  DBG(DBG_STATE, "final flush\n");
  write_log_final();
  return 0;
}
