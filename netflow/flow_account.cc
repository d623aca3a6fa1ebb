#include "netflow/flow_account.h"

#include <charconv>

#include "common/config.h"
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

// The device name of a record: its input interface number in decimal.
constexpr size_t DEVICE_TEXT_SIZE = 6;  // a 16-bit number and the NUL
void device_text(uint16_t input, char* out) { *std::to_chars(out, out + DEVICE_TEXT_SIZE - 1, input).ptr = '\0'; }

// A datagram's records on their way: keys and device names, made once.
struct datagram_keys {
  traffic_key keys[FLOW5_MAX_RECORDS];
  char names[FLOW5_MAX_RECORDS][DEVICE_TEXT_SIZE];
  const char* name_of[FLOW5_MAX_RECORDS];
};

datagram_keys pending;

}  // namespace

// The records of a datagram are judged and registered one after the other,
// as they come; before that, the table is told what they will look up, so
// that it loads their entries together (the rules drop few records of an
// export, and a hint for one they drop costs only its loads).
void handle_frame(const IPStat5Msg& msg) {
  if (!cfg || packets == nullptr) return;
  const int held = records_held(msg);
  for (int i = 0; i < held; ++i) {
    pending.keys[i] = flow_key(msg.records[i]);
    device_text(msg.records[i].input, pending.names[i]);
    pending.name_of[i] = pending.names[i];
  }
  prefetch_registrations(pending.keys, pending.name_of, static_cast<size_t>(held));

  const config& conf = *cfg;
  statistics& stats = *packets;
  for (int i = 0; i < held; ++i) {
    const traffic_key& key = pending.keys[i];
    const rules_outcome outcome = flow_rules.apply(key, conf, stats);
    if (outcome.verdict != rules_verdict::registered) continue;
    register_packet(key.src, key.dst, key.proto, key.srcport, key.dstport, key.size, pending.names[i], nullptr,
                    outcome.dir);
  }
}
