#include "netflow/flow_account.h"

#include <cstring>

#include "common/config/config.h"
#include "common/base/number_text.h"
#include "common/records/record_line.h"
#include "common/table/traffic_table.h"

constinit accounting_rules flow_rules{alternation_turn::passed_only};
constinit accounting_rules sample_rules{alternation_turn::never};

namespace {

// The devices of the input interface numbers last seen, by number: an
// exporter reports a few interfaces, so nearly every record finds its own
// here and costs no text and no lookup of a name.
struct known_input {
  uint64_t input = 0;
  uint32_t device = 0;
  uint64_t generation = 0;  // device_names()' when it was made
  bool known = false;
};
constexpr size_t KNOWN_INPUTS = 1024;  // a power of two
known_input known_inputs[KNOWN_INPUTS];

}  // namespace

uint32_t input_device(uint64_t input) {
  known_input& k = known_inputs[input & (KNOWN_INPUTS - 1)];
  if (!k.known || k.input != input || k.generation != device_names().generation()) {
    char name[NUMBER_TEXT_SIZE];
    *put_number(name, input) = '\0';
    k = {input, device_of(name), device_names().generation(), true};
  }
  return k.device;
}

namespace {

// The key of one flow record: its addresses, protocol and ports as the
// record carries them, for every protocol, and the flow's byte total.
traffic_key6 flow_key6(const flow_record& record) {
  traffic_key6 key;
  std::memcpy(key.src.bytes, record.src.bytes, sizeof key.src.bytes);
  std::memcpy(key.dst.bytes, record.dst.bytes, sizeof key.dst.bytes);
  key.proto = record.proto;
  key.srcport = record.srcport;
  key.dstport = record.dstport;
  key.size = record.octets;
  return key;
}

traffic_key flow_key(const flow_record& record) {
  traffic_key key;
  key.src = record.src.v4();
  key.dst = record.dst.v4();
  key.proto = record.proto;
  key.srcport = record.srcport;
  key.dstport = record.dstport;
  key.size = record.octets;
  return key;
}

// The road of every flow record, whatever format brought it: the rules,
// then the table under the exporter's input interface.
inline void account_flow4(record_table& table, const traffic_key& key, uint64_t input, const config& conf, statistics& stats) {
  const rules_outcome outcome = flow_rules.apply(key, conf, stats);
  if (outcome.verdict != rules_verdict::registered) return;

  table.register_packet(key.src, key.dst, key.proto, key.srcport, key.dstport, key.size, input_device(input), nullptr,
                  outcome.dir);
}

}  // namespace

void account_flow6(record_table& table, const traffic_key6& key, uint32_t input, const config& conf, statistics& stats) {
  const rules_outcome outcome = flow_rules.apply6(key, conf, stats);
  if (outcome.verdict != rules_verdict::registered) return;
  table.register_packet6(key, input_device(input), nullptr, outcome.dir);
}

void account_flow(record_table& table, const config& conf, const flow_record& record, uint64_t rate) {
  if (record.src.family == 6) {
    traffic_key6 key = flow_key6(record);
    key.size = scaled(key.size, rate);
    account_flow6(table, key, record.input, conf, table.stats);
  } else {
    traffic_key key = flow_key(record);
    key.size = scaled(key.size, rate);
    account_flow4(table, key, record.input, conf, table.stats);
  }
}

void account_sample(record_table& table, const config& conf, const sflow_sample& sample) {
  const uint64_t rate = sample.rate != 0 ? sample.rate : 1;
  if (sample.family == 6) {
    traffic_key6 key = sample.key6;
    key.size = scaled(key.size, rate);
    const rules_outcome outcome = sample_rules.apply6(key, conf, table.stats);
    if (outcome.verdict == rules_verdict::registered) table.register_packet6(key, input_device(sample.input), nullptr, outcome.dir);
  } else if (sample.family == 4) {
    traffic_key key = sample.key;
    key.size = scaled(key.size, rate);
    const rules_outcome outcome = sample_rules.apply(key, conf, table.stats);
    if (outcome.verdict == rules_verdict::registered)
      table.register_packet(key.src, key.dst, key.proto, key.srcport, key.dstport, key.size, input_device(sample.input),
                      nullptr, outcome.dir);
  }
}
