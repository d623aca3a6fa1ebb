// Template shares: floods of template ids from one address and from sixteen
// at once, beside two honest exporters (v9 from an IPv4 address, IPFIX from
// an IPv6 one) that start during and after the flood. The honest records are
// read in full, the flooders are held to their shares, and each flooder's
// refusal is reported once an hour.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "netflow/ipfix.h"
#include "netflow/netflow_v9.h"
#include "netflow/template_formats.h"
#include "netflow/template_store.h"
#include "template_builder.h"

namespace {

using nf_test::bytes;
using nf_test::export_datagram;
using nf_test::ipv4_fields;
using nf_test::ipv4_record;

struct octet_sink final : flow_sink {
  uint64_t records = 0;
  uint64_t octets = 0;
  void flow(const flow_record& r) override {
    ++records;
    octets += r.octets;
  }
  void sampling(const template_key&, const sampler_announcement&) override {}
};

exporter_address v6_exporter(const char* text) {
  ipv6_address a;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes), 1);
  return exporter_address(a);
}

struct share_case {
  unsigned flooders;
  unsigned ids_each;
};

class template_shares : public ::testing::TestWithParam<share_case> {
 protected:
  void read(const bytes& d, const exporter_address& from, time_t now, octet_sink& to) {
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[d.size()]);
    std::copy(d.begin(), d.end(), copy.get());
    if (d[1] == 9)
      read_v9(copy.get(), d.size(), from, now, *store, stats, to);
    else
      read_ipfix(copy.get(), d.size(), from, now, *store, stats, to);
  }
  // An honest exporter's datagram: its template again and ten records.
  bytes honest(uint16_t version, uint32_t sequence, uint64_t& sent) {
    std::vector<bytes> records;
    for (unsigned i = 0; i < 10; ++i) {
      const uint64_t octets = 1000 + sequence * 10 + i;
      sent += octets;
      records.push_back(ipv4_record("10.0.0.1", "192.0.2.99", 1000, 80, 6, 1, octets));
    }
    return export_datagram(version, sequence).templates(300, ipv4_fields()).data(300, records).done();
  }

  std::unique_ptr<template_store> store = std::make_unique<template_store>();
  template_stats stats;
};

TEST_P(template_shares, HonestExportersAreReadInFullDuringAndAfterAFlood) {
  const share_case c = GetParam();
  const exporter_address v9_router(inet_addr("192.0.2.10"));
  const exporter_address ipfix_router = v6_exporter("2001:db8::10");
  auto flooder = [](unsigned f) { return exporter_address(htonl(0xC6336400u + f)); };  // 198.51.100.f
  octet_sink flood_sink, v9_sink, ipfix_sink;
  uint64_t v9_sent = 0, ipfix_sent = 0;
  uint32_t v9_sequence = 0, ipfix_sequence = 0;
  time_t now = 1000;
  constexpr unsigned IDS_A_DATAGRAM = 20;
  // The flood, twenty ids a datagram from each flooder in turn; the v9
  // router starts halfway through it.
  for (unsigned first = 0; first < c.ids_each; first += IDS_A_DATAGRAM, ++now) {
    for (unsigned f = 0; f < c.flooders; ++f) {
      export_datagram d(f % 2 ? 10 : 9, first, f);
      for (unsigned id = first; id < first + IDS_A_DATAGRAM && id < c.ids_each; ++id)
        d.templates(static_cast<uint16_t>(256 + id % 60000), ipv4_fields());
      read(d.done(), flooder(f), now, flood_sink);
    }
    if (first >= c.ids_each / 2) read(honest(9, v9_sequence++, v9_sent), v9_router, now, v9_sink);
  }
  // After it: the IPFIX router starts, and both go on.
  for (unsigned i = 0; i < 50; ++i, ++now) {
    read(honest(9, v9_sequence++, v9_sent), v9_router, now, v9_sink);
    read(honest(10, ipfix_sequence++, ipfix_sent), ipfix_router, now, ipfix_sink);
  }
  EXPECT_EQ(v9_sink.records, 10u * v9_sequence);
  EXPECT_EQ(v9_sink.octets, v9_sent);
  EXPECT_EQ(ipfix_sink.records, 10u * ipfix_sequence);
  EXPECT_EQ(ipfix_sink.octets, ipfix_sent);
  EXPECT_EQ(stats.sets_without_template, 0u);
  EXPECT_EQ(store->held_by(v9_router), 1u);
  EXPECT_EQ(store->held_by(ipfix_router), 1u);

  // No flooder holds more than the share of its time, 512 at most, and
  // together they leave room for another exporter's share.
  size_t flooded = 0;
  for (unsigned f = 0; f < c.flooders; ++f) {
    const size_t held = store->held_by(flooder(f));
    EXPECT_LE(held, template_store::MOST_PER_EXPORTER) << f;
    EXPECT_GE(held, std::min(template_store::MOST_PER_EXPORTER, template_store::CAPACITY / (c.flooders + 3))) << f;
    flooded += held;
  }
  EXPECT_LE(flooded + store->share(), template_store::CAPACITY);
  EXPECT_EQ(store->counts().refused_share, uint64_t{c.flooders} * c.ids_each - flooded - store->counts().given_up);
  EXPECT_EQ(store->counts().refused, 0u);

  // One report per flooder; the honest exporters were never refused.
  std::vector<std::string> reports;
  auto collect = [&](const template_refusal& r) {
    char text[EXPORTER_TEXT_SIZE];
    exporter_text(r.exporter, text);
    reports.push_back(std::string(text) + " " + std::to_string(r.id) + " " + std::to_string(r.held));
    EXPECT_GE(r.held, r.share);
  };
  store->take_refusals(collect);
  ASSERT_EQ(reports.size(), c.flooders);
  if (c.flooders == 1) {
    EXPECT_EQ(reports[0], "198.51.100.0 768 512");  // the 513th id, 256 + 512
  }
  // Refused again within the hour: no report; an hour later: one each.
  reports.clear();
  auto flood_again = [&](time_t at) {
    for (unsigned f = 0; f < c.flooders; ++f)
      read(export_datagram(9, 0, 77).templates(60000, ipv4_fields()).done(), flooder(f), at, flood_sink);
  };
  flood_again(now + 10);
  store->take_refusals(collect);
  EXPECT_TRUE(reports.empty());
  flood_again(now + template_store::REFUSAL_REPORT_INTERVAL);
  store->take_refusals(collect);
  EXPECT_EQ(reports.size(), c.flooders);
}

INSTANTIATE_TEST_SUITE_P(floods, template_shares,
                         ::testing::Values(share_case{1, 10000}, share_case{16, 10000}, share_case{40, 400}),
                         [](const ::testing::TestParamInfo<share_case>& param) {
                           return std::to_string(param.param.flooders) + "_addresses_" +
                                  std::to_string(param.param.ids_each) + "_ids";
                         });

}  // namespace
