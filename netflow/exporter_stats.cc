/*
 * Turns the counters and notes that the datagram path leaves in shared objects into log lines, a
 * saved state file and metrics. exporter_stats_after_tick paces the work: warnings and changed
 * sampling rates go out at every tick, unsupported versions and the statistics when their own
 * deadlines pass. exporter_stats_at_stop runs the same reporters with no regard to the deadlines.
 * Metrics take a separate road: install_exporter_metrics gives the core callbacks that read the
 * same counters whenever they are called.
 */
#include "netflow/exporter_stats.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include <string>

#include "common/config/config.h"
#include "common/flush/accounting_core.h"
#include "common/flush/core_metrics.h"
#include "common/base/debug_log.h"
#include "common/table/traffic_table.h"
#include "netflow/datagram_input.h"
#include "netflow/exporter_filter.h"
#include "netflow/sampler_rates.h"
#include "netflow/sequence_loss.h"
#include "netflow/sflow_loss.h"
#include "netflow/trace_log.h"
#include "netflow/version_notice.h"

namespace {
// Both deadlines start at 0, so the first tick writes both reports and sets the real times.
time_t next_sequence_stats = 0;
time_t next_version_report = 0;
constexpr time_t VERSION_REPORT_SECONDS = 60;
}  // namespace

void report_unsupported_versions() {
  // The first callback gets a count for one exporter and version, the second the count of those
  // beyond the exporters followed.
  unsupported_seen.report(
      [](const version_exporter& exporter, uint16_t version, uint64_t count) {
        // The exporter_name temporary lives until the end of this full expression, so its buffer
        // outlasts the call that prints it.
        trace_log(3, "main", "NetFlow version %hd is unsupported: %" PRIu64 " more datagrams from %s since the last count",
                static_cast<short>(version), count, exporter_name(exporter).text);
      },
      [](uint64_t count) {
        trace_log(3, "main",
                "NetFlow versions unsupported: %" PRIu64 " more datagrams from exporters beyond the %zu followed "
                "since the last count",
                count, unsupported_versions::ROOM);
      });
}

// Reads the counts through const references and clears none of them, so the figures are running
// totals and not differences between two logs.
void log_template_stats() {
  if (!(debug_level() & DBG_STATS)) return;
  const template_stats& s = flow_template_stats;
  const template_counts& t = flow_templates.counts();
  // malformed is tested on its own because a message can fail before it counts as a datagram:
  // read_ipfix returns on a bad header with only malformed raised.
  if (s.datagrams != 0 || s.malformed != 0 || t.added != 0) {
    // The two refusals have different sources: "refused full" is the store's own count, while
    // "refused unreadable" is raised by the reader, in IPFIX for a template with too many fields
    // or a min_length of 0.
    DBG(DBG_STATS,
        "templates:%zu added:%" PRIu64 " replaced:%" PRIu64 " withdrawn:%" PRIu64 " expired:%" PRIu64
        " refused full:%" PRIu64 " refused unreadable:%" PRIu64 "\n",
        flow_templates.size(), t.added, t.replaced, t.withdrawn, t.expired, t.refused, s.refused_templates);
    DBG(DBG_STATS, "template exporters:%zu share:%zu refused over share:%" PRIu64 " given up for room:%" PRIu64 "\n",
        flow_templates.exporters(), flow_templates.share(), t.refused_share, t.given_up);
    DBG(DBG_STATS,
        "template datagrams:%" PRIu64 " flow records:%" PRIu64 " options records:%" PRIu64
        " sets without template:%" PRIu64 " incomplete records:%" PRIu64 " malformed:%" PRIu64 "\n",
        s.datagrams, s.flow_records, s.options_records, s.sets_without_template, s.incomplete_records,
        s.malformed);
  }
  // Templates with both families' address fields: a record whose addresses
  // of both are set, or of neither, says so (written once there was one).
  if (s.both_families != 0 || s.no_family != 0)
    DBG(DBG_STATS, "records with addresses of both families:%" PRIu64 " (read as IPv4) of neither family:%" PRIu64 "\n",
        s.both_families, s.no_family);
  if (s.other_versions != 0) DBG(DBG_STATS, "datagrams of other versions:%" PRIu64 "\n", s.other_versions);
  if (s.unknown_sampler != 0) DBG(DBG_STATS, "records with an unknown sampler:%" PRIu64 "\n", s.unknown_sampler);
  // Written once an sFlow datagram came, so that a NetFlow collector's log
  // stays as it was.
  const sflow_stats& f = flow_sflow_stats;
  if (f.datagrams != 0 || f.malformed != 0)
    DBG(DBG_STATS,
        "sflow datagrams:%" PRIu64 " flow samples:%" PRIu64 " counter samples:%" PRIu64 " other samples:%" PRIu64
        " samples without a packet:%" PRIu64 " other records:%" PRIu64 " rate 0:%" PRIu64 " malformed:%" PRIu64 "\n",
        f.datagrams, f.flow_samples, f.counter_samples, f.other_samples, f.samples_without_packet, f.other_records,
        f.zero_rate, f.malformed);
}

namespace {

// With a list, or once a datagram was turned away under an earlier one.
void log_filter_stats(const config& conf) {
  if (!(debug_level() & DBG_STATS)) return;
  if (conf.exporters.empty() && flow_exporters.unlisted() == 0) return;
  DBG(DBG_STATS, "datagrams from unlisted exporters:%" PRIu64 "\n", flow_exporters.unlisted());
}

}  // namespace

// Drains three sets of notes that the datagram path left behind. It runs at every tick, and the
// filter's report keeps its own minute for the summary, so no deadline is needed here.
void report_exporter_warnings(time_t now) {
  flow_exporters.report(now);
  flow_samplers.report();
  flow_templates.take_refusals([](const template_refusal& r) {
    trace_log(2, "main", "exporter %s: template %u refused: it holds %zu templates, its share",
            exporter_name(r.exporter).text, static_cast<unsigned>(r.id), r.held);
  });
}

void save_sampling_rates(const config& conf) {
  // The rates learnt are kept for the next start, written when they changed.
  if (!flow_samplers.changed()) return;
  const std::string path = sampling_state_path(conf);
  // The message reads errno as save left it, so no call that might change it belongs between the
  // two.
  if (!flow_samplers.save(path)) DBG(DBG_ERROR, "can't write %s: %s\n", path.c_str(), strerror(errno));
}

void exporter_stats_after_tick(time_t now, const config& conf) {
  // The next time is counted from this tick and not from the old deadline: a report due at 1060
  // but made at 1065 puts the next at 1125, and a long pause brings no burst of late reports.
  if (now >= next_version_report) {
    report_unsupported_versions();
    next_version_report = now + VERSION_REPORT_SECONDS;
  }
  report_exporter_warnings(now);
  save_sampling_rates(conf);
  if (now >= next_sequence_stats) {
    // Expiry comes before log_template_stats, so that the template count and the expired total in
    // the log already reflect it.
    flow_templates.expire(now);
    flow_sequences.log_stats();
    sflow_agents.log_stats();
    log_template_stats();
    log_filter_stats(conf);
    // The interval is taken from the configuration in force at this tick, so a changed flush takes
    // effect only once the deadline already set has passed.
    next_sequence_stats = now + conf.flush;
  }
}

// Neither tests nor moves the deadlines, and leaves old templates unexpired, so the last lines
// show the store as it stands.
void exporter_stats_at_stop(time_t now, const config& conf) {
  report_unsupported_versions();
  report_exporter_warnings(now);
  save_sampling_rates(conf);
  flow_sequences.log_stats();
  sflow_agents.log_stats();
  log_template_stats();
  log_filter_stats(conf);
}

namespace {

// v5 names its stream by engine type and id, v9 by source id and IPFIX by
// observation domain: the engine label holds whichever the version has.
std::string exporter_labels(const exporter_sequence& e) {
  // An engine type of 1 and id of 3 in v5 give "1/3"; for the other versions domain 256 gives
  // "256".
  const std::string engine = e.version == 5 ? std::to_string(e.engine_type) + "/" + std::to_string(e.engine_id)
                                            : std::to_string(e.domain);
  // Exporter, version and engine together tell the streams apart: one address may send several,
  // and a label left out could give two of them the same series.
  return metric_label("exporter", exporter_name(e.addr).text) + "," +
         metric_label("version", e.version == 10 ? "ipfix" : std::to_string(e.version)) + "," +
         metric_label("engine", engine);
}

// The metrics text format wants all samples of a family together under its heading, so the tables
// are walked again for each family instead of once with every value of an entry.
void exporter_metrics(metrics_text& m) {
  m.family("tollmark_exporter_records_total", "counter", "Flow records that an exporter's datagrams announced");
  flow_sequences.for_each(
      [&](const exporter_sequence& e) { m.sample("tollmark_exporter_records_total", e.received, exporter_labels(e)); });
  m.family("tollmark_exporter_lost_records_total", "counter",
           "Flow records that an exporter's sequence numbers show as missing (v9: export packets)");
  flow_sequences.for_each(
      [&](const exporter_sequence& e) { m.sample("tollmark_exporter_lost_records_total", e.lost, exporter_labels(e)); });
  // The sub-agent is part of the label set because one agent address can stand for several
  // sub-agents, each with counts of its own.
  const auto agent_labels = [](const sflow_agent& a) {
    return metric_label("agent", exporter_name(a.addr).text) + "," + metric_label("sub_agent", std::to_string(a.sub_agent));
  };
  m.family("tollmark_sflow_samples_total", "counter", "Flow samples an sFlow agent sent");
  sflow_agents.for_each([&](const sflow_agent& a) { m.sample("tollmark_sflow_samples_total", a.samples, agent_labels(a)); });
  m.family("tollmark_sflow_lost_datagrams_total", "counter", "Datagrams an sFlow agent's sequence numbers show as missing");
  sflow_agents.for_each(
      [&](const sflow_agent& a) { m.sample("tollmark_sflow_lost_datagrams_total", a.lost_datagrams, agent_labels(a)); });
  m.family("tollmark_sflow_lost_samples_total", "counter",
           "Flow samples the sample sequence numbers of an sFlow agent's sources show as missing");
  sflow_agents.for_each(
      [&](const sflow_agent& a) { m.sample("tollmark_sflow_lost_samples_total", a.lost_samples, agent_labels(a)); });
  m.family("tollmark_sflow_agent_dropped_samples_total", "counter",
           "Samples an sFlow agent says it dropped for lack of resources");
  sflow_agents.for_each(
      [&](const sflow_agent& a) { m.sample("tollmark_sflow_agent_dropped_samples_total", a.dropped, agent_labels(a)); });
  // From here on the values are single totals for the whole collector, with no exporter or agent
  // label.
  m.counter("tollmark_sflow_malformed_datagrams_total", "sFlow datagrams whose reading broke off, the rest dropped",
            flow_sflow_stats.malformed);
  m.counter("tollmark_exporters_untracked_datagrams_total",
            "Datagrams of exporters beyond the room of the sequence table, not followed", flow_sequences.untracked());
  m.counter("tollmark_exporters_unlisted_datagrams_total",
            "Datagrams from sources outside the exporter list, counted and not read", flow_exporters.unlisted());
}

}  // namespace

void install_exporter_metrics(accounting_core& core) {
  core.agent_metrics.families = exporter_metrics;
  // The lambda captures a reference to the core's own pointer, not a copy of the configuration, so
  // each call sees the record then in force. It outlives this function, so core must live as long
  // as the callback may be called.
  const config_ptr& in_force = core.config_in_force;
  // Until a configuration is in force the pointer is null and the port label reads 0.
  core.agent_metrics.labels = [&in_force] { return metric_label("port", std::to_string(in_force ? in_force->port : 0)); };
}
