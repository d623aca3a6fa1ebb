/*
 * Builds NetFlow version 5 datagrams in memory, accounts them and compares the resulting counters
 * and table entries with worked-out values. A datagram goes through feed: its header is converted,
 * read_v5_flows hands the records to a sink, and the sink calls account_flow, which updates the
 * table and its statistics. The IPv6 test skips the datagram step and calls account_flow6
 * directly. Of the records that pass the rules only alternate ones are registered, while the ip
 * counter takes them all. That turn is kept in flow_rules, outside the fixture, so a test must set
 * it before it expects a particular record in the table.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/table/traffic_table.h"
#include "tests/support/tables.h"
#include "datagram_builder.h"
#include "netflow/flow_account.h"
#include "netflow/netflow_v5.h"
#include "tests/support/debug_output.h"

namespace {

using nf_test::datagram;
using nf_test::flow;
using nf_test::ip;

// Flow records to the accounting, as the collector's own sink hands them.
struct accounting_sink final : flow_sink {
  accounting_sink(record_table& t, const config& c) : table(t), conf(c) {}
  void flow(const flow_record& record) override { account_flow(table, conf, record); }
  // Sampler announcements are dropped, so no expected value below depends on them.
  void sampling(const template_key&, const sampler_announcement&) override {}
  // Both members are references: the table and the configuration must outlive the sink. feed meets
  // this by creating the sink on its own stack for one datagram.
  record_table& table;
  const config& conf;
};

ipnetwork net(const char* number, const char* mask) { return {ip(number) & ip(mask), ip(mask)}; }

// A fresh table, counters and configuration per test; the alternation starts
// as after the agent's start unless a test says otherwise.
struct accounting : ::testing::Test {
  // Also called by hand from the table-driven tests, so it has to set everything a previous case
  // may have changed. It sets the IPv4 turn only; a test of IPv6 records sets its own with
  // set_order6.
  void SetUp() override {
    table.reset();
    stats = {};
    configuration = std::make_unique<config>();
    configuration->segment = {net("10.0.0.0", "255.255.0.0")};
    flow_rules.set_order(1);
  }
  // Frees the table's entries before the next reset. Loops that call SetUp again must call this
  // first, and the framework calls it once more after the last case.
  void TearDown() override {
    test_support::free_tables(table);
    configuration.reset();
  }

  // The sink is built anew on each call from the current configuration, so a test may change the
  // rules between two datagrams. A failed ASSERT_TRUE leaves only this helper, not the calling
  // test.
  void feed(const datagram& d) {
    Flow5StatHdr header;
    ASSERT_TRUE(convert_header(d.bytes.data(), d.bytes.size(), header));
    accounting_sink sink(table, *configuration);
    read_v5_flows(d.bytes.data(), d.bytes.size(), header, sink);
  }
  // Passes records until the alternation registers the next one.
  void prime_alternation() { flow_rules.set_order(-1); }

  // Walks each chain of plist in turn. The result follows the table's layout rather than arrival,
  // so tests expecting two entries tell them apart by a field and not by index. The pointers are
  // valid only until the tables are freed.
  std::vector<const ipdata*> records() const {
    std::vector<const ipdata*> out;
    for (const ipdata* head : table.plist)
      for (const ipdata* r = head; r; r = r->next) out.push_back(r);
    return out;
  }

  config_ptr configuration;
  record_table table;
  // An alias for the counters inside the table, so it must be declared after table. Assigning {}
  // to it clears the table's own counters.
  statistics& stats = table.stats;
};

// The counters one record can move, in the order the expected values are written: {0, 0, 0, 1, 0,
// 1, 0, 0} is one passing record, counted under ip and under tcp.
struct counters {
  uint64_t ignored, local, netignored, ip, udp, tcp, icmp, other;
  bool operator==(const counters&) const = default;
};
counters of(const statistics& s) {
  return {s.ignored, s.local, s.netignored, s.ip, s.ip_udp, s.ip_tcp, s.ip_icmp, s.ip_other};
}
// Lets a failed EXPECT_EQ print the counters by name; it must stay in the namespace of counters
// for the test framework to find it.
std::ostream& operator<<(std::ostream& o, const counters& c) {
  return o << "ignored " << c.ignored << " local " << c.local << " netignored " << c.netignored
           << " ip " << c.ip << " udp/tcp/icmp/other " << c.udp << "/" << c.tcp << "/" << c.icmp
           << "/" << c.other;
}

TEST_F(accounting, RulesDecideWhatIsCountedAndRegistered) {
  struct {
    const char* name;
    std::vector<ipnetwork> segment;
    uint32_t ignoremask;
    std::vector<ipnetwork> ignorenet, dontignore;
    flow record;
    counters expected;
    bool registered;
  } cases[] = {
      {"no segment at all", {}, 0xFFFFFFFF, {}, {}, {"10.0.0.1", "8.8.8.8"}, {}, false},
      {"neither end served", {net("10.0.0.0", "255.255.0.0")}, 0xFFFFFFFF, {}, {},
       {"11.0.0.1", "8.8.8.8"}, {}, false},
      {"outgoing tcp", {net("10.0.0.0", "255.255.0.0")}, 0xFFFFFFFF, {}, {},
       {"10.0.0.1", "8.8.8.8", 1, 100, 1, 2, 6}, {0, 0, 0, 1, 0, 1, 0, 0}, true},
      {"incoming udp", {net("10.0.0.0", "255.255.0.0")}, 0xFFFFFFFF, {}, {},
       {"8.8.8.8", "10.0.0.1", 1, 100, 53, 999, 17}, {0, 0, 0, 1, 1, 0, 0, 0}, true},
      {"icmp", {net("10.0.0.0", "255.255.0.0")}, 0xFFFFFFFF, {}, {},
       {"8.8.8.8", "10.0.0.1", 1, 100, 0, 0x0800, 1}, {0, 0, 0, 1, 0, 0, 1, 0}, true},
      {"protocol 47", {net("10.0.0.0", "255.255.0.0")}, 0xFFFFFFFF, {}, {},
       {"8.8.8.8", "10.0.0.1", 1, 100, 7, 9, 47}, {0, 0, 0, 1, 0, 0, 0, 1}, true},
      {"source equals destination under the default mask", {net("10.0.0.0", "255.255.0.0")},
       0xFFFFFFFF, {}, {}, {"10.0.0.1", "10.0.0.1"}, {0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"same /24 under mask 255.255.255.0", {net("10.0.0.0", "255.255.0.0")}, ip("255.255.255.0"),
       {}, {}, {"10.0.0.1", "10.0.0.2"}, {0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"other /24 under mask 255.255.255.0", {net("10.0.0.0", "255.255.0.0")}, ip("255.255.255.0"),
       {}, {}, {"10.0.0.1", "10.0.1.2"}, {0, 0, 0, 1, 0, 1, 0, 0}, true},
      {"ignorenet", {net("10.0.0.0", "255.255.0.0")}, 0xFFFFFFFF, {net("172.16.0.0", "255.240.0.0")},
       {}, {"172.16.5.5", "10.0.0.1"}, {0, 0, 1, 0, 0, 0, 0, 0}, false},
      {"ignorenet with dontignore on the other end", {net("10.0.0.0", "255.255.0.0")}, 0xFFFFFFFF,
       {net("172.16.0.0", "255.240.0.0")}, {net("10.0.0.0", "255.255.255.0")},
       {"172.16.5.5", "10.0.0.1"}, {0, 0, 0, 1, 0, 1, 0, 0}, true},
      {"local wins over ignorenet", {net("10.0.0.0", "255.255.0.0")}, ip("255.0.0.0"),
       {net("10.0.0.0", "255.255.0.0")}, {}, {"10.0.0.1", "10.9.0.1"}, {0, 1, 0, 0, 0, 0, 0, 0}, false},
      {"all-zero record, 0.0.0.0 served", {net("0.0.0.0", "255.0.0.0")}, 0xFFFFFFFF, {}, {},
       {"0.0.0.0", "0.0.0.0", 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework sets the fixture up once per test, not per case, so each case clears the table
    // and counters itself. Priming must follow SetUp, which sets the turn back to skipping.
    TearDown();
    SetUp();
    prime_alternation();
    configuration->segment = c.segment;
    configuration->ignoremask = c.ignoremask;
    configuration->ignorenet = c.ignorenet;
    configuration->dontignore = c.dontignore;
    feed(datagram().flows({c.record}));
    EXPECT_EQ(of(stats), c.expected);
    EXPECT_EQ(records().size(), c.registered ? 1u : 0u);
  }
}

TEST_F(accounting, OctetsAboveTwoGigabytesAddUpWithoutWrapping) {
  // dOctets is 32-bit, and beyond 2^31 it is no int; the sums are 64-bit.
  for (int i = 0; i < 3; ++i) {
    // Each passing record flips the turn, so it is set again before every datagram; otherwise only
    // half of the six would reach the table.
    prime_alternation();
    feed(datagram().flows({{"8.8.8.8", "10.0.0.1", 3, 4294967295u, 443, 40000, 6}}));
    prime_alternation();
    feed(datagram().flows({{"10.0.0.1", "8.8.8.8", 3, 3000000000u, 40000, 443, 6}}));
  }
  // Both directions share one entry: incoming octets go to bytes, 3 * 4294967295 = 12884901885,
  // and outgoing ones to bytesout, 3 * 3000000000 = 9000000000.
  auto list = records();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->bytes, 12884901885u);
  EXPECT_EQ(list[0]->bytesout, 9000000000u);
  EXPECT_EQ(list[0]->count, 6u);
}

TEST_F(accounting, RegisteredRecordCarriesTheFlowsFields) {
  prime_alternation();
  feed(datagram().flows({{"10.0.3.4", "8.8.4.4", 65535, 123456, 40000, 443, 6, 99}}));
  // This record passes but falls on the skipped turn, so its 700 bytes must show up in neither
  // entry.
  feed(datagram().flows({{"1.2.3.4", "10.0.0.9", 0, 700, 7, 9, 47}}));
  prime_alternation();
  feed(datagram().flows({{"8.8.8.8", "10.0.0.1", 12, 64, 0, 0x0800, 1}}));
  auto list = records();
  ASSERT_EQ(list.size(), 2u);
  const ipdata* out = nullptr;
  const ipdata* icmp = nullptr;
  // Sorted by protocol because the order of the list is not that of arrival. The check after it
  // catches two entries of the same kind.
  for (const ipdata* r : list) (r->proto == 6 ? out : icmp) = r;
  ASSERT_TRUE(out && icmp);
  EXPECT_EQ(out->src, ip("10.0.3.4"));
  EXPECT_EQ(out->dst, ip("8.8.4.4"));
  EXPECT_EQ(out->srcport, 40000);
  EXPECT_EQ(out->dstport, 443);
  EXPECT_EQ(out->bytesout, 123456u) << "the flow's bytes, not its packets";
  EXPECT_EQ(out->bytes, 0u);
  EXPECT_EQ(out->device_name(), "65535");
  EXPECT_EQ(out->user(), nullptr);
  EXPECT_EQ(icmp->bytes, 64u);
  EXPECT_EQ(icmp->bytesout, 0u);
  EXPECT_EQ(icmp->dstport, 0x0800) << "icmp keeps the ports the record carries";
  EXPECT_EQ(icmp->device_name(), "12");
}

TEST_F(accounting, InterfaceNumbersBecomeDeviceNames) {
  for (uint16_t input : {uint16_t{0}, uint16_t{7}, uint16_t{10}, uint16_t{65535}}) {
    SCOPED_TRACE(input);
    TearDown();
    SetUp();
    prime_alternation();
    feed(datagram().flows({{"10.0.0.1", "8.8.8.8", input, 1}}));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0]->device_name(), std::to_string(input));
  }
}

// Flows of the same hosts entering through different interfaces are kept apart.
TEST_F(accounting, InterfacesSeparateRecords) {
  // Each interface comes twice with 10 octets, so two entries of count 2 and 20 octets are
  // expected. Merged, they would be one entry of count 4.
  for (uint16_t input : {1, 2, 1, 2}) {
    prime_alternation();
    feed(datagram().flows({{"10.0.0.1", "8.8.8.8", input, 10}}));
  }
  auto list = records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->bytesout + list[1]->bytesout, 40u);
  EXPECT_EQ(list[0]->count, 2u);
}

TEST_F(accounting, AlternationSpansDatagramsAndCountsOnlyPassingRecords) {
  // Right after start: the first passing record is skipped, the second kept.
  feed(datagram().flows({{"10.0.0.1", "8.8.8.8", 1, 111}}));
  EXPECT_TRUE(records().empty());
  // The turn left by the previous datagram carries over: 111 octets were skipped, so 222 are
  // registered. Both records count in ip.
  feed(datagram().flows({{"10.0.0.1", "8.8.8.8", 1, 222}}));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]->bytesout, 222u);
  EXPECT_EQ(stats.ip, 2u);

  // Skipped records between do not flip it: the next passing one is skipped.
  feed(datagram().flows({{"11.0.0.1", "8.8.8.8"}, {"10.0.0.1", "10.0.0.1"}, {"10.0.0.1", "8.8.8.8", 1, 333},
                         {"10.0.0.1", "8.8.8.8", 1, 444}}));
  // The unserved and the local record take no turn. 333 is therefore skipped and 444 registered,
  // giving 666 in the same entry.
  EXPECT_EQ(records()[0]->bytesout, 222u + 444u);
  EXPECT_EQ(stats.ip, 4u);
  EXPECT_EQ(stats.local, 1u);
}

TEST_F(accounting, LocalRecordInTheMiddleLeavesTheOthersProcessed) {
  prime_alternation();
  feed(datagram().flows({{"10.0.0.1", "8.8.8.8", 1, 10, 1, 1, 6},
                         {"10.0.0.5", "10.0.0.5", 1, 20},
                         {"8.8.8.8", "10.0.0.2", 1, 30, 1, 1, 17}}));
  // Had the local record taken a turn, the third would have been registered as a second entry.
  EXPECT_EQ(of(stats), (counters{0, 1, 0, 2, 1, 1, 0, 0}));
  // The first passing record was registered, the third skipped by the alternation.
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]->bytesout, 10u);
}

// Here ignored grows by the host list entries passed before a match, or by the whole list without
// one. A match at the third entry gives 2. The last case shows that this also happens for a record
// that no segment serves, where ip stays 0.
TEST_F(accounting, HostLimitScanCountsEntriesPassedForEveryRecord) {
  auto hosts = [](std::vector<const char*> addrs) {
    std::vector<mon_host_struct> list;
    for (const char* a : addrs) list.push_back({ip(a)});
    return list;
  };
  struct {
    const char* name;
    std::vector<const char*> hostlist;
    flow record;
    uint32_t ignored;
    uint32_t ip;
  } cases[] = {
      {"empty list", {}, {"10.0.0.1", "8.8.8.8"}, 0, 1},
      {"three entries, no match", {"1.1.1.1", "2.2.2.2", "3.3.3.3"}, {"10.0.0.1", "8.8.8.8"}, 3, 1},
      {"match at the first entry", {"8.8.8.8", "2.2.2.2", "3.3.3.3"}, {"10.0.0.1", "8.8.8.8"}, 0, 1},
      {"match of the source at the third", {"1.1.1.1", "2.2.2.2", "10.0.0.1"}, {"10.0.0.1", "8.8.8.8"},
       2, 1},
      {"record the segment rule skips", {"1.1.1.1", "2.2.2.2"}, {"11.0.0.1", "8.8.8.8"}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // No priming is needed: ip counts a passing record whether or not its turn registers it.
    configuration->hostlist = hosts(c.hostlist);
    feed(datagram().flows({c.record}));
    EXPECT_EQ(stats.ignored, c.ignored);
    EXPECT_EQ(stats.ip, c.ip);
  }
}

TEST_F(accounting, NetignoredRecordIsLoggedWithBothAddresses) {
  configuration->ignorenet = {net("8.8.0.0", "255.255.0.0")};
  std::string log =
      test_support::debug_output(DBG_IGN, [&] { feed(datagram().flows({{"10.0.0.1", "8.8.4.4"}})); });
  EXPECT_NE(log.find("[IGN  ] netignored: 10.0.0.1 -> 8.8.4.4\n"), std::string::npos) << log;
}

TEST_F(accounting, AnnouncedButMissingRecordsAreAllZero) {
  // 3 sent, 5 announced; 0.0.0.0 is not served, so the two zero records are skipped.
  prime_alternation();
  datagram d;
  d.flows({{"10.0.0.1", "8.8.8.8", 1, 1}, {"10.0.0.1", "8.8.8.8", 1, 1}, {"10.0.0.1", "8.8.8.8", 1, 1}})
      .count(5);
  feed(d);
  EXPECT_EQ(stats.ip, 3u);
  // With 0.0.0.0 served they are local.
  configuration->segment.push_back(net("0.0.0.0", "255.255.255.255"));
  // The same datagram again: three more passing records bring ip to 6, and the two zero records,
  // whose ends are equal, now count as local. They added nothing to local the first time.
  feed(d);
  EXPECT_EQ(stats.local, 2u);
  EXPECT_EQ(stats.ip, 6u);
}

TEST_F(accounting, CountBeyondTheBufferAccountsThirtyRecords) {
  std::vector<flow> many(31, flow{"10.0.0.1", "8.8.8.8", 1, 1});
  // One header announces the 31 records sent, the other 65535; both must stop at 30. The counters
  // are cleared between them, since ip would otherwise reach 60.
  for (auto d : {datagram().flows(many), datagram().flows(many).count(65535)}) {
    stats = {};
    feed(d);
    EXPECT_EQ(stats.ip, 30u);
  }
}

}  // namespace

namespace {

// A bad address is reported but does not stop the test, as EXPECT_TRUE is not fatal. The octets
// are 64-bit, unlike those of a version 5 record.
traffic_key6 flow6(const char* src, const char* dst, uint8_t proto, uint64_t octets) {
  traffic_key6 k;
  EXPECT_TRUE(parse_ipv6_address(src, k.src));
  EXPECT_TRUE(parse_ipv6_address(dst, k.dst));
  k.proto = proto;
  k.srcport = 443;
  k.dstport = 40000;
  k.size = octets;
  return k;
}

// The entry an IPv6 flow record of a flow decoder takes: the rules' IPv6
// alternation, turned only by records that pass, the interface number as
// device, and the v5 records beside it billed as without it.
TEST_F(accounting, Ipv6FlowRecordsTakeTheirOwnAlternation) {
  ipv6_network served;
  ASSERT_EQ(parse_ipv6_network("2001:db8:1::/48", served), ipv6_network_reading::ok);
  configuration->segment6 = {served};
  // SetUp leaves this turn alone, so it is set here; 1 means the first passing IPv6 record is
  // skipped.
  flow_rules.set_order6(1);
  prime_alternation();
  const traffic_key6 in = flow6("2001:4860::8888", "2001:db8:1::5", 6, 6'000'000'000ull);
  const traffic_key6 outside = flow6("2001:4860::1", "2001:4860::2", 6, 1);
  account_flow6(table, outside, 3, *configuration, stats);  // not served: no turn
  account_flow6(table, in, 3, *configuration, stats);       // passes, skipped
  // With one turn shared by both families, the priming above would register both passing IPv6
  // records and skip this one.
  feed(datagram().flows({{"10.0.0.1", "8.8.8.8", 7, 100, 1025, 80, 6}}));  // IPv4: registered
  account_flow6(table, in, 3, *configuration, stats);  // passes, registered
  std::vector<const ipdata*> got = records();
  ASSERT_EQ(got.size(), 2u);
  // The ipv6 flag tells the entries apart, as their order in the list depends on the table.
  const ipdata* v6 = got[0]->ipv6 ? got[0] : got[1];
  const ipdata* v4 = got[0]->ipv6 ? got[1] : got[0];
  EXPECT_EQ(v6->device_name(), "3");
  EXPECT_EQ(v6->bytes, 6'000'000'000ull);
  EXPECT_EQ(v6->count, 1u);
  EXPECT_EQ(v4->bytesout, 100u);
  // Two passing IPv6 records and the IPv4 one make 3; the unserved IPv6 record is not counted.
  EXPECT_EQ(stats.ip, 3u);
  EXPECT_EQ(stats.ip_tcp, 3u);
}

}  // namespace
