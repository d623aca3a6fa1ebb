#include "netflow/flow_account.h"

#include "common/config.h"
#include "common/record_line.h"
#include "common/traffic_table.h"

constinit accounting_rules flow_rules{alternation_turn::passed_only};

namespace {

// The key of one flow record: its addresses, protocol and ports as the
// record carries them, for every protocol, and the flow's byte total.
traffic_key flow_key(const IPFlow5Stat& record) {
  traffic_key key;
  key.src = record.srcaddr;
  key.dst = record.dstaddr;
  key.proto = record.prot;
  key.srcport = record.srcport;
  key.dstport = record.dstport;
  key.size = record.dOctets;
  return key;
}

void account_record(const IPFlow5Stat& record, const config& conf, statistics& stats) {
  const traffic_key key = flow_key(record);
  const rules_outcome outcome = flow_rules.apply(key, conf, stats);
  if (outcome.verdict != rules_verdict::registered) return;

  char ifname[NUMBER_TEXT_SIZE];
  itoa_my(record.input, ifname);
  register_packet(key.src, key.dst, key.proto, key.srcport, key.dstport, key.size, ifname, nullptr,
                  outcome.dir);
}

}  // namespace

void account_flow6(const traffic_key6& key, uint32_t input, const config& conf, statistics& stats) {
  const rules_outcome outcome = flow_rules.apply6(key, conf, stats);
  if (outcome.verdict != rules_verdict::registered) return;
  char ifname[NUMBER_TEXT_SIZE];
  itoa_my(input, ifname);
  register_packet6(key, ifname, nullptr, outcome.dir);
}

void handle_frame(const IPStat5Msg& msg) {
  if (!cfg || packets == nullptr) return;
  const int held = records_held(msg);
  for (int i = 0; i < held; ++i) account_record(msg.records[i], *cfg, *packets);
}
