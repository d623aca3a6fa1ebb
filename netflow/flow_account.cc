#include "netflow/flow_account.h"

#include "common/config.h"
#include "common/number_text.h"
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

  // The device name: the input interface's number in decimal, written in
  // line rather than by a call per record.
  char ifname[NUMBER_TEXT_SIZE];
  *put_number(ifname, record.input) = '\0';
  register_packet(key.src, key.dst, key.proto, key.srcport, key.dstport, key.size, ifname, nullptr,
                  outcome.dir);
}

}  // namespace

void handle_frame(const IPStat5Msg& msg) {
  if (!cfg || packets == nullptr) return;
  const int held = records_held(msg);
  for (int i = 0; i < held; ++i) account_record(msg.records[i], *cfg, *packets);
}
