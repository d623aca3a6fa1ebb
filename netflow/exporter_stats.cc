#include "netflow/exporter_stats.h"

#include <cinttypes>
#include <ctime>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/traffic_table.h"
#include "netflow/datagram_input.h"
#include "netflow/sequence_loss.h"

namespace {
time_t next_sequence_stats = 0;
}  // namespace

void log_template_stats() {
  if (!(debug_level & DBG_STATS)) return;
  const template_stats& s = flow_template_stats;
  const template_counts& t = flow_templates.counts();
  if (s.datagrams != 0 || s.malformed != 0 || t.added != 0) {
    DBG(DBG_STATS,
        "templates:%zu added:%" PRIu64 " replaced:%" PRIu64 " withdrawn:%" PRIu64 " expired:%" PRIu64
        " refused full:%" PRIu64 " refused unreadable:%" PRIu64 "\n",
        flow_templates.size(), t.added, t.replaced, t.withdrawn, t.expired, t.refused, s.refused_templates);
    DBG(DBG_STATS,
        "template datagrams:%" PRIu64 " flow records:%" PRIu64 " options records:%" PRIu64
        " sets without template:%" PRIu64 " incomplete records:%" PRIu64 " malformed:%" PRIu64 "\n",
        s.datagrams, s.flow_records, s.options_records, s.sets_without_template, s.incomplete_records,
        s.malformed);
  }
  if (s.other_versions != 0) DBG(DBG_STATS, "datagrams of other versions:%" PRIu64 "\n", s.other_versions);
}

void exporter_stats_after_tick() {
  if (now >= next_sequence_stats && cfg) {
    flow_templates.expire(now);
    flow_sequences.log_stats();
    log_template_stats();
    next_sequence_stats = now + cfg->flush;
  }
}

void exporter_stats_at_stop() {
  flow_sequences.log_stats();
  log_template_stats();
}
