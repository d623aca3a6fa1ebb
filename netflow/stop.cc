#include "netflow/stop.h"

#include "common/base/debug_log.h"
#include "common/flush/flush.h"
#include "common/table/traffic_table.h"
#include "common/flush/writer_handover.h"
#include "netflow/collector.h"
#include "netflow/exporter_stats.h"

namespace {

// After a fatal trace: a writer still at work may yet give its records back.
int fatal_stop(accounting_core& core, int status) {
  if (core.table.plistsize != 0 || handover_records(core.handover) != 0) write_log_final(core);
  return status;
}

}  // namespace

int stop_collector(accounting_core& core, int status) {
  if (status != 0) return fatal_stop(core, status);
  // What the exporters sent before the stop is counted, not dropped, and
  // goes out with the final flush.
  if (!receive_left_over()) return fatal_stop(core, 1);
  exporter_stats_at_stop(core.table.now, core.conf());
  DBG(DBG_STATE, "final flush\n");
  write_log_final(core);
  return 0;
}
