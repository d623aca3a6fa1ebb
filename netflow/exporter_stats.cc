#include "netflow/exporter_stats.h"

#include <ctime>

#include "common/config.h"
#include "common/traffic_table.h"
#include "netflow/sequence_loss.h"

namespace {
time_t next_sequence_stats = 0;
}  // namespace

void exporter_stats_after_tick() {
  if (now >= next_sequence_stats && cfg) {
    flow_sequences.log_stats();
    next_sequence_stats = now + cfg->flush;
  }
}

void exporter_stats_at_stop() { flow_sequences.log_stats(); }
