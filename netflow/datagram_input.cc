#include "netflow/datagram_input.h"

#include <cinttypes>

#include "common/debug_log.h"
#include "common/record_line.h"
#include "common/traffic_table.h"
#include "netflow/flow_account.h"
#include "netflow/ipfix.h"
#include "netflow/netflow_v5.h"
#include "netflow/netflow_v9.h"
#include "netflow/sequence_loss.h"
#include "netflow/sflow_loss.h"
#include "netflow/sflow_v5.h"
#include "netflow/trace_log.h"

template_store flow_templates;
template_stats flow_template_stats;
sflow_stats flow_sflow_stats;
unsupported_versions unsupported_seen;

namespace {

IPStat5Msg msg;  // reused for every datagram

// Flow records go to the accounting; the sampling an exporter announces is
// noted in the debug log (the counts are the exporter's sampled ones: the
// collector bills what it was sent).
struct accounting_sink final : flow_sink {
  void flow(const flow_record& record) override { account_flow(record); }
  void sampling(const template_key& key, uint64_t interval, uint64_t space) override {
    if (!(debug_level & DBG_MISC)) return;
    DBG(DBG_MISC, "exporter %s %s %" PRIu32 " template %u: sampling interval %" PRIu64 " space %" PRIu64 "\n",
        exporter_name(key.exporter).text, key.version == 9 ? "v9 source" : "ipfix domain", key.domain,
        static_cast<unsigned>(key.id), interval, space);
  }
};

accounting_sink sink;

// Each sample is followed in its agent's numbers and billed at once.
struct sample_sink final : sflow_sink {
  sflow_agent* agent = nullptr;
  void header(const sflow_header& h) override { agent = sflow_agents.note_datagram(h.agent, h.sub_agent, h.sequence); }
  void sample(const sflow_header&, const sflow_sample& s) override {
    if (agent != nullptr) sflow_agents.note_sample(*agent, s.source, s.sequence, s.drops);
    account_sample(s);
  }
};

sample_sink samples;

}  // namespace

void process_datagram(const unsigned char* data, size_t length, const exporter_address& addr) {
  if (is_sflow_datagram(data, length)) {
    samples.agent = nullptr;
    read_sflow(data, length, addr, flow_sflow_stats, samples);
    return;
  }
  const unsigned version = length >= 2 ? static_cast<unsigned>(data[0] << 8 | data[1]) : 0;
  if (version == 9 || version == 10) {
    const export_header header =
        version == 9 ? read_v9(data, length, addr, now, flow_templates, flow_template_stats, sink)
                     : read_ipfix(data, length, addr, now, flow_templates, flow_template_stats, sink);
    if (header.readable) flow_sequences.note(addr, header);
    return;
  }
  if (!convert_packet(data, length, msg)) {
    ++flow_template_stats.other_versions;
    // FFFF reads as -1: the line as the collector always wrote it.
    if (unsupported_seen.note(addr, msg.header.version))
      __trace(3, "main", "NetFlow version %hd is unsupported", static_cast<short>(msg.header.version));
    return;
  }
  flow_sequences.note(addr, msg.header);
  handle_frame(msg);
}
