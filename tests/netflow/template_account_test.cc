// Flow records of v9 and IPFIX datagrams take the road of a v5 record: the
// same rules, one alternation across the three formats, the same table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/ipv4_text.h"
#include "common/config/config.h"
#include "common/table/traffic_table.h"
#include "datagram_builder.h"
#include "netflow/datagram_input.h"
#include "netflow/flow_account.h"
#include "netflow/sequence_loss.h"
#include "template_builder.h"
#include "tests/support/tables.h"

namespace {

using nf_test::export_datagram;
using nf_test::ip;
using nf_test::ipv4_fields;
using nf_test::ipv4_record;

struct template_accounting : ::testing::Test {
  void SetUp() override {
    table.reset();
    stats = {};
    configuration = std::make_unique<config>();
    configuration->segment = {{ip("10.0.0.0"), ip("255.0.0.0")}};
    flow_rules.set_order(1);
    flow_templates.reset();
    flow_template_stats = {};
    flow_sequences.reset();
  }
  void TearDown() override {
    test_support::free_tables(table);
    configuration.reset();
  }
  void feed(const std::vector<unsigned char>& d, const char* from = "127.0.0.1") {
    process_datagram(table, *configuration, d.data(), d.size(), ip(from));
  }
  // Table contents as text: addresses, protocol, device, in, out, count.
  std::vector<std::string> table_text() const {
    std::vector<std::string> out;
    for (const ipdata* head : table.plist)
      for (const ipdata* r = head; r; r = r->next) {
        char src[16], dst[16];
        snprintf(src, sizeof src, "%s", intoa(r->src));
        snprintf(dst, sizeof dst, "%s", intoa(r->dst));
        out.push_back(std::string(src) + " " + dst + " " + std::to_string(r->proto) + " dev " + r->device_name() + " in " +
                      std::to_string(r->bytes) + " out " + std::to_string(r->bytesout) + " count " +
                      std::to_string(r->count));
      }
    std::sort(out.begin(), out.end());
    return out;
  }
  config_ptr configuration;
  record_table table;
  statistics& stats = table.stats;
};

struct flow_case {
  const char* src;
  const char* dst;
  uint16_t input;
  uint32_t octets;
  uint16_t sport, dport;
  uint8_t proto;
};

const std::vector<flow_case> traffic = {
    {"10.0.0.1", "8.8.8.8", 3, 100, 40000, 53, 17},  {"8.8.8.8", "10.0.0.1", 3, 150, 53, 40000, 17},
    {"10.0.0.2", "10.0.0.2", 3, 999, 1, 1, 6},       {"1.1.1.1", "9.9.9.9", 3, 77, 1, 1, 6},
    {"10.0.0.1", "8.8.8.8", 4, 200, 40000, 53, 17},  {"10.0.0.5", "1.1.1.1", 7, 5000, 443, 50000, 6},
    {"1.1.1.1", "10.0.0.5", 7, 6000, 50000, 443, 6}, {"10.0.0.5", "1.1.1.1", 7, 7000, 443, 50000, 6},
};

TEST_F(template_accounting, TheThreeFormatsGiveTheSameTable) {
  std::vector<std::string> tables[3];
  statistics counted[3];
  for (int format = 0; format < 3; ++format) {
    SCOPED_TRACE(format);
    SetUp();
    std::vector<std::vector<unsigned char>> datagrams;
    // In two datagrams each, so the alternation crosses from one to the next.
    for (size_t half = 0; half < 2; ++half) {
      const size_t from = half * traffic.size() / 2, to = (half + 1) * traffic.size() / 2;
      if (format == 0) {
        std::vector<nf_test::flow> flows;
        for (size_t i = from; i < to; ++i) {
          const flow_case& f = traffic[i];
          flows.push_back({f.src, f.dst, f.input, f.octets, f.sport, f.dport, f.proto});
        }
        datagrams.push_back(nf_test::datagram().sequence(static_cast<uint32_t>(from)).flows(flows).bytes);
      } else {
        const uint16_t version = format == 1 ? 9 : 10;
        std::vector<nf_test::bytes> records;
        for (size_t i = from; i < to; ++i) {
          const flow_case& f = traffic[i];
          records.push_back(ipv4_record(f.src, f.dst, f.sport, f.dport, f.proto, f.input, f.octets));
        }
        datagrams.push_back(export_datagram(version, static_cast<uint32_t>(format == 1 ? half : from))
                                .templates(256, ipv4_fields())
                                .data(256, records)
                                .done());
      }
    }
    for (const auto& d : datagrams) feed(d);
    tables[format] = table_text();
    counted[format] = stats;
    TearDown();
  }
  // Every second record that passed: the second, sixth and eighth.
  EXPECT_EQ(tables[0], (std::vector<std::string>{"10.0.0.5 1.1.1.1 6 dev 7 in 0 out 12000 count 2",
                                                 "8.8.8.8 10.0.0.1 17 dev 3 in 150 out 0 count 1"}));
  for (int format = 1; format < 3; ++format) {
    EXPECT_EQ(tables[format], tables[0]) << format;
    EXPECT_EQ(counted[format].ip, counted[0].ip);
    EXPECT_EQ(counted[format].local, counted[0].local);
    EXPECT_EQ(counted[format].ip_tcp, counted[0].ip_tcp);
  }
}

TEST_F(template_accounting, OneAlternationAcrossTheFormats) {
  configuration->alternation = true;
  feed(nf_test::datagram().flows({{"10.0.0.1", "8.8.8.8", 1, 10}}).bytes);  // not its turn
  feed(export_datagram(9).templates(256, ipv4_fields()).data(256, {ipv4_record("10.0.0.1", "8.8.8.8", 0, 0, 6, 1, 20)}).done());
  feed(export_datagram(10).templates(256, ipv4_fields()).data(256, {ipv4_record("10.0.0.1", "8.8.8.8", 0, 0, 6, 1, 40)}).done());
  EXPECT_EQ(table_text(), std::vector<std::string>{"10.0.0.1 8.8.8.8 6 dev 1 in 0 out 20 count 1"});
  EXPECT_EQ(stats.ip, 3u);
}

TEST_F(template_accounting, SixtyFourBitCountersAreBilledInFull) {
  configuration->alternation = false;
  const auto big = ipv4_record("8.8.8.8", "10.0.0.1", 443, 40000, 6, 2, 6000000000u, 8);
  feed(export_datagram(10).templates(256, ipv4_fields(8)).data(256, {big, big}).done());
  EXPECT_EQ(table_text(), std::vector<std::string>{"8.8.8.8 10.0.0.1 6 dev 2 in 12000000000 out 0 count 2"});
}

// IPv6 flow records take the IPv6 road: served only by an IPv6 segment,
// billed with their full addresses, and with an alternation of their own
// that never turns the IPv4 one.
TEST_F(template_accounting, Ipv6RecordsTakeTheIpv6Road) {
  const std::vector<nf_test::field> fields = {{27, 16}, {28, 16}, {1, 4}, {4, 1}, {10, 2}};
  nf_test::bytes record = nf_test::v6("2001:db8:1::5");
  for (const auto& p : {nf_test::v6("2001:4860::8"), nf_test::number(500, 4), nf_test::number(6, 1),
                        nf_test::number(3, 2)})
    record.insert(record.end(), p.begin(), p.end());
  auto ipv6_table = [this] {
    std::vector<std::string> out;
    for (const ipdata* head : table.plist)
      for (const ipdata* r = head; r; r = r->next) {
        if (!r->ipv6) continue;
        char src[64], dst[64];
        ipv6_text(r->src6(), src);
        ipv6_text(r->dst6(), dst);
        out.push_back(std::string(src) + " " + dst + " " + std::to_string(r->proto) + " dev " + r->device_name() +
                      " in " + std::to_string(r->bytes) + " out " + std::to_string(r->bytesout) + " count " +
                      std::to_string(r->count));
      }
    return out;
  };

  // No IPv6 network served: nothing of it is billed or counted.
  configuration->alternation = false;
  feed(export_datagram(9).templates(256, fields).data(256, {record, record}).done());
  EXPECT_EQ(flow_template_stats.flow_records, 2u);
  EXPECT_TRUE(table_text().empty());
  EXPECT_EQ(stats.ip, 0u);

  ipv6_network served;
  ASSERT_EQ(parse_ipv6_network("2001:db8:1::/48", served), ipv6_network_reading::ok);
  configuration->segment6 = {served};
  feed(export_datagram(9, 1).data(256, {record, record}).done());
  EXPECT_EQ(ipv6_table(), std::vector<std::string>{"2001:db8:1::5 2001:4860::8 6 dev 3 in 0 out 1000 count 2"});
  EXPECT_EQ(stats.ip, 2u);

  // With the alternation on, IPv6 records between IPv4 ones leave the IPv4
  // turn where it was: the second IPv4 record is the one billed.
  test_support::free_tables(table);
  configuration->alternation = true;
  flow_rules.set_order(1);
  feed(export_datagram(9, 2)
           .templates(257, ipv4_fields())
           .data(257, {ipv4_record("10.0.0.1", "8.8.8.8", 0, 0, 6, 1, 20)})
           .data(256, {record, record, record})
           .data(257, {ipv4_record("10.0.0.1", "8.8.8.8", 0, 0, 6, 1, 40)})
           .done());
  EXPECT_EQ(table_text().size(), 2u);  // one IPv4 record and one IPv6 record
  bool ipv4_billed = false;
  for (const ipdata* head : table.plist)
    for (const ipdata* r = head; r; r = r->next)
      if (!r->ipv6) {
        ipv4_billed = true;
        EXPECT_EQ(r->bytesout, 40u);
      }
  EXPECT_TRUE(ipv4_billed);
}

// One template with both families' address fields, the unused family's
// zero: each record is billed under its own family's rules, in v9 and IPFIX.
// The IPv4 one by the IPv4 segment and its local rule, the IPv6 one by the
// IPv6 segment, in a record of its own; a record of neither family is
// counted by the decoder and billed nowhere.
TEST_F(template_accounting, BothFamiliesInOneTemplateAreBilledEachByItsOwnRules) {
  const std::vector<nf_test::field> fields = {{8, 4}, {12, 4}, {27, 16}, {28, 16}, {4, 1}, {10, 2}, {1, 4}};
  auto record = [](const char* src4, const char* dst4, const char* src6, const char* dst6, uint32_t octets) {
    nf_test::bytes r;
    for (const auto& p : {nf_test::v4(src4), nf_test::v4(dst4), nf_test::v6(src6), nf_test::v6(dst6),
                          nf_test::number(6, 1), nf_test::number(3, 2), nf_test::number(octets, 4)})
      r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  const std::vector<nf_test::bytes> records = {
      record("10.0.0.1", "8.8.8.8", "::", "::", 100),                             // IPv4, out
      record("0.0.0.0", "0.0.0.0", "2001:4860::8888", "2001:db8:1::5", 200),      // IPv6, in
      record("0.0.0.0", "0.0.0.0", "2001:db8:1::5", "2001:db8:1::5", 400),        // IPv6, local
      record("10.0.0.2", "10.0.0.2", "::", "::", 800),                            // IPv4, local
      record("0.0.0.0", "0.0.0.0", "::", "::", 1600),                             // neither
  };
  ipv6_network served;
  ASSERT_EQ(parse_ipv6_network("2001:db8:1::/48", served), ipv6_network_reading::ok);
  for (const uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    SetUp();
    configuration->segment6 = {served};
    configuration->alternation = false;
    feed(export_datagram(version).templates(256, fields).data(256, records).done());
    std::vector<std::string> billed;
    for (const ipdata* head : table.plist)
      for (const ipdata* r = head; r; r = r->next) {
        char src[64], dst[64];
        if (r->ipv6) {
          ipv6_text(r->src6(), src);
          ipv6_text(r->dst6(), dst);
        } else {
          snprintf(src, sizeof src, "%s", intoa(r->src));
          snprintf(dst, sizeof dst, "%s", intoa(r->dst));
        }
        billed.push_back(std::string(src) + " " + dst + " in " + std::to_string(r->bytes) + " out " +
                         std::to_string(r->bytesout));
      }
    std::sort(billed.begin(), billed.end());
    EXPECT_EQ(billed, (std::vector<std::string>{"10.0.0.1 8.8.8.8 in 0 out 100",
                                                "2001:4860::8888 2001:db8:1::5 in 200 out 0"}));
    EXPECT_EQ(stats.ip, 2u);
    EXPECT_EQ(stats.local, 2u);
    EXPECT_EQ(flow_template_stats.flow_records, 4u);
    EXPECT_EQ(flow_template_stats.no_family, 1u);
    TearDown();
  }
}

}  // namespace
