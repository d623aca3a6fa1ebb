#include "netflow/exporter_stats.h"

#include <ctime>

#include <string>

#include "common/config.h"
#include "common/core_metrics.h"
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

namespace {

std::string exporter_labels(const exporter_sequence& e) {
  return metric_label("exporter", intoa(e.addr)) + "," +
         metric_label("engine", std::to_string(e.engine_type) + "/" + std::to_string(e.engine_id));
}

void exporter_metrics(metrics_text& m) {
  m.family("tollmark_exporter_records_total", "counter", "Flow records that an exporter's datagrams announced");
  flow_sequences.for_each(
      [&](const exporter_sequence& e) { m.sample("tollmark_exporter_records_total", e.received, exporter_labels(e)); });
  m.family("tollmark_exporter_lost_records_total", "counter",
           "Flow records that an exporter's sequence numbers show as missing");
  flow_sequences.for_each(
      [&](const exporter_sequence& e) { m.sample("tollmark_exporter_lost_records_total", e.lost, exporter_labels(e)); });
  m.counter("tollmark_exporters_untracked_datagrams_total",
            "Datagrams of exporters beyond the room of the sequence table, not followed", flow_sequences.untracked());
}

std::string collector_labels() { return metric_label("port", std::to_string(cfg ? cfg->port : 0)); }

}  // namespace

void install_exporter_metrics() {
  agent_metrics = exporter_metrics;
  agent_metrics_labels = collector_labels;
}
