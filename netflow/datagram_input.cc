#include "netflow/datagram_input.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "common/base/debug_log.h"
#include "common/records/record_line.h"
#include "common/table/traffic_table.h"
#include "netflow/flow_account.h"
#include "netflow/ipfix.h"
#include "netflow/netflow_v5.h"
#include "netflow/netflow_v9.h"
#include "netflow/sampler_rates.h"
#include "netflow/sequence_loss.h"
#include "netflow/sflow_loss.h"
#include "netflow/sflow_v5.h"
#include "netflow/trace_log.h"

template_store flow_templates;
template_stats flow_template_stats;
sflow_stats flow_sflow_stats;
unsupported_versions unsupported_seen;

namespace {

// The rate a record of key is billed at: its sampler's with renormalize on;
// 1 with it off (the warning noted) or when the rate is not known (counted).
uint64_t billed_rate(const sampler_key& key, uint64_t rate, const config& conf) {
  if (rate == 1) [[likely]]
    return 1;
  if (rate == 0) {
    ++flow_template_stats.unknown_sampler;
    return 1;
  }
  if (conf.renormalize) return rate;
  flow_samplers.note_unscaled(key, rate);
  return 1;
}

// Flow records go to the accounting at their sampler's rate; the sampling
// an exporter announces is kept for its records (and noted in the debug
// log).
struct accounting_sink final : flow_sink {
  accounting_sink(record_table& t, const config& c) : table(t), conf(c) {}
  exporter_address exporter;
  uint8_t version = 0;
  // A v5 datagram's rate, from its header, for all its records; 0 for the
  // template-based formats, whose records name their sampler.
  uint64_t header_rate = 0;
  void flow(const flow_record& record) override {
    if (header_rate != 0) {
      account_flow(table, conf, record, header_rate);
      return;
    }
    const sampler_key key{.exporter = exporter, .domain = record.domain, .sampler = record.sampler, .version = version};
    account_flow(table, conf, record, billed_rate(key, flow_samplers.rate_of(key, record.interval, conf), conf));
  }
  void sampling(const template_key& key, const sampler_announcement& a) override {
    flow_samplers.announce({.exporter = key.exporter, .domain = key.domain, .sampler = a.sampler, .version = key.version},
                           a.rate);
    if (!(debug_level() & DBG_MISC)) return;
    DBG(DBG_MISC,
        "exporter %s %s %" PRIu32 " template %u: sampling interval %" PRIu64 " space %" PRIu64 " sampler %" PRIu32
        " rate %" PRIu64 "\n",
        exporter_name(key.exporter).text, key.version == 9 ? "v9 source" : "ipfix domain", key.domain,
        static_cast<unsigned>(key.id), a.interval, a.space, a.sampler, a.rate);
  }

  record_table& table;
  const config& conf;
};

// Each sample is followed in its agent's numbers and billed at once.
struct sample_sink final : sflow_sink {
  sample_sink(record_table& t, const config& c) : table(t), conf(c) {}
  sflow_agent* agent = nullptr;
  void header(const sflow_header& h) override { agent = sflow_agents.note_datagram(h.agent, h.sub_agent, h.sequence); }
  void sample(const sflow_header&, const sflow_sample& s) override {
    if (agent != nullptr) sflow_agents.note_sample(*agent, s.source, s.sequence, s.drops);
    account_sample(table, conf, s);
  }

  record_table& table;
  const config& conf;
};

}  // namespace

void process_datagram(record_table& table, const config& conf, const unsigned char* data, size_t length,
                      const exporter_address& addr) {
  if (is_sflow_datagram(data, length)) {
    sample_sink samples(table, conf);
    read_sflow(data, length, addr, flow_sflow_stats, samples);
    return;
  }
  accounting_sink sink(table, conf);
  const unsigned version = length >= 2 ? static_cast<unsigned>(data[0] << 8 | data[1]) : 0;
  if (version == 9 || version == 10) {
    sink.exporter = addr;
    sink.version = static_cast<uint8_t>(version);
    const export_header header =
        version == 9 ? read_v9(data, length, addr, table.now, flow_templates, flow_template_stats, sink)
                     : read_ipfix(data, length, addr, table.now, flow_templates, flow_template_stats, sink);
    if (header.readable) flow_sequences.note(addr, header);
    return;
  }
  Flow5StatHdr header;
  if (!convert_header(data, length, header)) {
    ++flow_template_stats.other_versions;
    // FFFF reads as -1: the line as the collector always wrote it.
    if (unsupported_seen.note(addr, header.version))
      trace_log(3, "main", "NetFlow version %hd is unsupported", static_cast<short>(header.version));
    return;
  }
  flow_sequences.note(addr, header);
  // The header's sampling field: its mode in the top 2 bits, the interval
  // in the low 14.
  uint16_t sampling;
  std::memcpy(&sampling, &header.reserved, sizeof sampling);
  const uint64_t interval = ntohs(sampling) & 0x3FFFu;
  uint64_t rate = interval > 1 ? interval : 1;
  if (rate == 1) rate = std::max<uint64_t>(configured_sampling(addr, conf), 1);
  const sampler_key key{.exporter = addr,
                        .domain = static_cast<uint32_t>(header.engine_type) << 8 | header.engine_id,
                        .version = 5};
  sink.exporter = addr;
  sink.version = 5;
  sink.header_rate = billed_rate(key, rate, conf);
  read_v5_flows(data, length, header, sink);
}
