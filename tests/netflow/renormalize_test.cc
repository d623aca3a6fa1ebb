// Sampled NetFlow v5, v9 and IPFIX: with renormalize on a record is billed
// times the rate its exporter announces for its sampler; off, as sent, and
// said once; a sampler whose rate is not known is billed as sent and
// counted; the sampling keyword gives the rate of an exporter that announces
// none.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/table/traffic_table.h"
#include "datagram_builder.h"
#include "netflow/datagram_input.h"
#include "netflow/flow_account.h"
#include "netflow/sampler_rates.h"
#include "netflow/sequence_loss.h"
#include "template_builder.h"
#include "log_capture.h"
#include "tests/support/tables.h"
#include "tests/support/temp_path.h"

namespace {

using nf_test::bytes;
using nf_test::export_datagram;
using nf_test::field;
using nf_test::number;

// A flow template with the sampler id (48, one byte) after the usual fields.
std::vector<field> sampled_fields() {
  std::vector<field> f = nf_test::ipv4_fields();
  f.push_back({48, 1});
  return f;
}
bytes sampled_record(uint64_t octets, uint8_t sampler) {
  bytes r = nf_test::ipv4_record("10.0.0.1", "8.8.8.8", 1000, 80, 6, 3, octets);
  r.push_back(sampler);
  return r;
}
bytes join(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

struct renormalize : ::testing::Test {
  void SetUp() override {
    table.reset();
    stats = {};
    configuration = std::make_unique<config>();
    configuration->segment = {{nf_test::ip("10.0.0.0"), nf_test::ip("255.0.0.0")}};
    configuration->alternation = false;
    flow_rules.set_order(1);
    flow_templates.reset();
    flow_template_stats = {};
    flow_sequences.reset();
    flow_samplers.reset();
  }
  void TearDown() override {
    test_support::free_tables(table);
    configuration.reset();
  }
  void feed(const bytes& d, const char* from = "192.0.2.1") { process_datagram(table, *configuration, d.data(), d.size(), nf_test::ip(from)); }
  uint64_t billed() const {
    uint64_t total = 0;
    for (const ipdata* head : table.plist)
      for (const ipdata* r = head; r; r = r->next) total += r->bytes + r->bytesout;
    return total;
  }
  config_ptr configuration;
  record_table table;
  statistics& stats = table.stats;
};

struct options_case {
  const char* name;
  std::vector<field> fields;  // after the scope
  bytes values;
  uint64_t rate;              // 0: not known
};

// Each form of announcement, for sampler 1 of an IPFIX domain: the rate it
// gives to the sampler's records (with renormalize on).
TEST_F(renormalize, EachFormOfAnnouncementGivesItsRate) {
  const std::vector<options_case> cases = {
      {"random interval (50)", {{48, 1}, {49, 1}, {50, 4}}, join({number(1, 1), number(2, 1), number(4, 4)}), 4},
      {"sampling interval (34)", {{48, 1}, {34, 4}}, join({number(1, 1), number(100, 4)}), 100},
      {"packet interval and space (305, 306)", {{302, 4}, {305, 4}, {306, 4}},
       join({number(1, 4), number(1, 4), number(9, 4)}), 10},
      // Cisco's random n-out-of-N: size 1 of population 256, a packet
      // interval of 1 beside them.
      {"selectorAlgorithm 3 (Cisco)", {{302, 4}, {304, 2}, {305, 4}, {309, 4}, {310, 4}},
       join({number(1, 4), number(3, 2), number(1, 4), number(1, 4), number(256, 4)}), 256},
      {"selectorAlgorithm 5 with probability 1/8", {{302, 4}, {304, 2}, {311, 8}},
       join({number(1, 4), number(5, 2), number(0x3FC0000000000000ull, 8)}), 8},
      {"population without a size", {{302, 4}, {304, 2}, {310, 4}}, join({number(1, 4), number(3, 2), number(256, 4)}), 0},
      // Fields of 8 bytes: interval and space whose sum does not fit, a
      // population rounded without a sum, and a probability too small (a
      // denormal) to give a rate.
      {"packet interval and space of 8 bytes", {{302, 4}, {305, 8}, {306, 8}},
       join({number(1, 4), number(1ull << 63, 8), number(1ull << 63, 8)}), 2},
      {"population of 8 bytes", {{302, 4}, {304, 2}, {309, 8}, {310, 8}},
       join({number(1, 4), number(3, 2), number(1ull << 40, 8), number(UINT64_MAX, 8)}), 1ull << 24},
      {"probability below 1 in 2^32", {{302, 4}, {304, 2}, {311, 8}},
       join({number(1, 4), number(5, 2), number(1, 8)}), 0},
      {"interval 0", {{48, 1}, {50, 4}}, join({number(1, 1), number(0, 4)}), 0},
  };
  for (const options_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    configuration->renormalize = true;
    feed(export_datagram(10, 0)
             .templates(256, sampled_fields())
             .options(257, {{144, 4}}, c.fields)
             .data(257, {join({number(0, 4), c.values})})
             .data(256, {sampled_record(1000, 1)})
             .done());
    EXPECT_EQ(billed(), 1000 * (c.rate == 0 ? 1 : c.rate));
    EXPECT_EQ(flow_template_stats.unknown_sampler, c.rate == 0 ? 1u : 0u);
    TearDown();
  }
}

TEST_F(renormalize, TheRecordsSamplerChoosesBetweenTwoAndItsOwnIntervalWins) {
  configuration->renormalize = true;
  const std::vector<field> options = {{48, 1}, {50, 4}};
  std::vector<field> with_interval = sampled_fields();
  with_interval.push_back({34, 4});
  bytes own = sampled_record(10, 1);
  const bytes interval = number(1000, 4);
  own.insert(own.end(), interval.begin(), interval.end());
  for (uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    SetUp();
    configuration->renormalize = true;
    feed(export_datagram(version, 0, 7)
             .templates(256, sampled_fields())
             .templates(258, with_interval)
             .options(257, {{static_cast<uint16_t>(version == 9 ? 1 : 144), 4}}, options)
             .data(257, {join({number(0, 4), number(1, 1), number(4, 4)}), join({number(0, 4), number(2, 1), number(100, 4)})})
             .data(256, {sampled_record(1000, 1), sampled_record(1000, 2)})
             .data(258, {own})
             .done());
    EXPECT_EQ(billed(), 4000u + 100000u + 10000u);
    TearDown();
  }
}

TEST_F(renormalize, OffBillsAsSentAndSaysSoOncePerExporterAndSampler) {
  nf_test::log_capture log;
  const bytes options = export_datagram(10, 0)
                            .templates(256, sampled_fields())
                            .options(257, {{144, 4}}, {{48, 1}, {50, 4}})
                            .data(257, {join({number(0, 4), number(1, 1), number(4, 4)})})
                            .done();
  feed(options);
  for (int i = 0; i < 3; ++i) feed(export_datagram(10, 1 + i).data(256, {sampled_record(1000, 1)}).done());
  EXPECT_EQ(billed(), 3000u);
  flow_samplers.report();
  flow_samplers.report();
  size_t warnings = 0;
  for (const test_support::log_line& l : log.lines)
    warnings += l.priority == LOG_WARNING && l.text == "exporter 192.0.2.1 announces sampling 1 in 4; its records are "
                                                       "billed as sent (set renormalize on to scale them)";
  EXPECT_EQ(warnings, 1u);
}

TEST_F(renormalize, UnknownSamplersAndTheSamplingKeyword) {
  configuration->renormalize = true;
  // A sampler named and never announced: billed as sent, counted.
  feed(export_datagram(10, 0).templates(256, sampled_fields()).data(256, {sampled_record(1000, 5)}).done());
  EXPECT_EQ(billed(), 1000u);
  EXPECT_EQ(flow_template_stats.unknown_sampler, 1u);
  // The keyword gives the rate of exporters of its network...
  sampling_rate_entry entry;
  ASSERT_EQ(parse_ipv6_network("::ffff:192.0.2.0/120", entry.exporters), ipv6_network_reading::ok);
  entry.rate = 100;
  configuration->sampling = {entry};
  feed(export_datagram(10, 1).data(256, {sampled_record(1000, 5)}).done());
  EXPECT_EQ(billed(), 1000u + 100000u);
  // ...until the exporter announces its own.
  feed(export_datagram(10, 2)
           .options(257, {{144, 4}}, {{48, 1}, {50, 4}})
           .data(257, {join({number(0, 4), number(5, 1), number(10, 4)})})
           .data(256, {sampled_record(1000, 5)})
           .done());
  EXPECT_EQ(billed(), 1000u + 100000u + 10000u);
  EXPECT_EQ(flow_template_stats.unknown_sampler, 1u);
}

TEST_F(renormalize, NetFlowV5HeaderInterval) {
  nf_test::datagram d(5, 1);
  d.add({.src = "10.0.0.1", .dst = "8.8.8.8", .input = 3, .octets = 1000});
  bytes b = d.bytes;
  b[22] = 0x40;  // mode 1
  b[23] = 0x0A;  // interval 10
  feed(b);
  EXPECT_EQ(billed(), 1000u);
  configuration->renormalize = true;
  feed(b);
  EXPECT_EQ(billed(), 1000u + 10000u);
}

TEST_F(renormalize, RatesAreKeptAcrossRestarts) {
  const std::string path = test_support::temp_template("tollmark-sampling-test");
  flow_samplers.announce({.exporter = nf_test::ip("192.0.2.1"), .domain = 7, .sampler = 1, .version = 10}, 256);
  ASSERT_TRUE(flow_samplers.changed());
  ASSERT_TRUE(flow_samplers.save(path));
  flow_samplers.reset();
  flow_samplers.load(path);
  EXPECT_EQ(flow_samplers.rate_of({.exporter = nf_test::ip("192.0.2.1"), .domain = 7, .sampler = 1, .version = 10}, 0,
                                  *configuration),
            256u);
  EXPECT_FALSE(flow_samplers.changed());
  std::remove(path.c_str());
}

}  // namespace
