#include "netflow/stop.h"

#include <cstdlib>

#include "common/base/debug_log.h"
#include "common/flush/flush.h"
#include "common/table/traffic_table.h"
#include "common/flush/writer_handover.h"
#include "netflow/collector.h"
#include "netflow/exporter_stats.h"

void stop_collector() {
  // What the exporters sent before the stop is counted, not dropped, and
  // goes out with the final flush.
  receive_left_over();
  exporter_stats_at_stop();
  DBG(DBG_STATE, "final flush\n");
  write_log_final();
  exit(0);
}

void fatal_exit(int status) {
  // A writer still at work may yet give its records back.
  if (packets != nullptr && (plistsize != 0 || handover_records() != 0)) write_log_final();
  exit(status);
}
