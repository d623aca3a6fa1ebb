// Any received datagram, through the batch's look-ahead, conversion and
// accounting: no read past the received bytes or the buffer, whatever the
// header claims. The input is taken as a batch of three datagrams: itself
// and two of its tails, each in an exact-size copy.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/table/traffic_table.h"
#include "common/flush/table_clear.h"
#include "netflow/batch_lookahead.h"
#include "netflow/flow_account.h"
#include "netflow/netflow_v5.h"
#include "netflow/sequence_loss.h"

namespace {
// The target's table, owned as an agent's main owns its own.
config_ptr configuration;
record_table table;
}  // namespace

namespace {


void setup() {
  sys_log_hook() = [](int, const char*) {};
  configuration = std::make_unique<config>();
  // Wide networks so that random addresses reach every rule.
  configuration->segment = {{0, 0x00000000u}};
  configuration->ignoremask = inet_addr("255.255.255.0");
  configuration->ignorenet = {{inet_addr("128.0.0.0"), inet_addr("128.0.0.0")}};
  configuration->dontignore = {{inet_addr("192.0.0.0"), inet_addr("192.0.0.0")}};
  configuration->hostlist = {{inet_addr("10.0.0.1")}, {inet_addr("10.0.0.2")}};
  table.reset();
}

// A table past the size from which the look-ahead hints the index, so that
// the hints are made from the fuzzed bytes and meet a real index.
void fill_table() {
  for (uint32_t i = 0; table.plistsize < 20000; ++i)
    table.register_packet(htonl(0x0A000000u | i), inet_addr("192.0.2.1"), 6, 1, 2, 100, device_of("1"), nullptr, 1);
}

// Flow records to the accounting, as the collector's own sink hands them.
// The records read from the received bytes must be those convert_packet
// holds, field for field.
struct accounting_sink final : flow_sink {
  const IPStat5Msg* converted = nullptr;
  int handed = 0;
  void flow(const flow_record& record) override {
    const IPFlow5Stat& r = converted->records[handed++];
    if (record.src.v4() != r.srcaddr || record.dst.v4() != r.dstaddr || record.proto != r.prot ||
        record.srcport != r.srcport || record.dstport != r.dstport || record.octets != r.dOctets ||
        record.packets != r.dPkts || record.input != r.input)
      __builtin_trap();
    account_flow(table, *configuration, record);
  }
  void sampling(const template_key&, const sampler_announcement&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), fill_table(), true);
  (void)ready;
  // Exact-size copies: any read past a datagram hits the redzone.
  std::vector<unsigned char> bytes[3] = {{data, data + size}, {data + size / 2, data + size}, {data + size / 3, data + size}};
  received_datagram batch[3];
  for (int i = 0; i < 3; ++i) batch[i] = {bytes[i].data(), bytes[i].size(), inet_addr("127.0.0.1")};
  lookahead_start(table, batch, 3);
  for (unsigned i = 0; i < 3; ++i) {
    lookahead_before(table, batch, 3, i);
    IPStat5Msg msg;
    Flow5StatHdr header;
    const bool converted = convert_packet(batch[i].data, batch[i].length, msg);
    if (convert_header(batch[i].data, batch[i].length, header) != converted ||
        std::memcmp(&header, &msg.header, sizeof header) != 0)
      __builtin_trap();
    if (converted) {
      flow_sequences.note(batch[i].sender, header);
      accounting_sink sink;
      sink.converted = &msg;
      read_v5_flows(batch[i].data, batch[i].length, header, sink);
      if (sink.handed != records_held(msg)) __builtin_trap();
    }
  }
  if (table.plistsize > 40000) {
    traffic_tables_clear(table);
    fill_table();
  }
  return 0;
}
