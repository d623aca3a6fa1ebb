#include "capture/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture/masq.h"
#include "common/config/config.h"
#include "common/table/traffic_table.h"
#include "frame_builder.h"
#include "tests/support/tables.h"

namespace {

using frames::addr;
using frames::bytes;

ipnetwork net(const char* number, const char* mask) { return {addr(number), addr(mask)}; }

// The counters a frame can change, as one comparable value.
struct counts {
  uint64_t ignored = 0, netignored = 0, local = 0, ip = 0, udp = 0, tcp = 0, icmp = 0, other = 0;
  bool operator==(const counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const counts& c) {
  return os << "{ignored " << c.ignored << " netignored " << c.netignored << " local " << c.local
            << " ip " << c.ip << " udp " << c.udp << " tcp " << c.tcp << " icmp " << c.icmp
            << " other " << c.other << "}";
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration = std::make_unique<config>();
    configuration->segment = {net("10.0.0.0", "255.0.0.0")};
    configuration->promisc.push_back(promisc_device{"eth0"});
    stats_ = {};
    table.reset();
    frame_rules.set_order(1);
    table.now = 5000;
    masq_table_path = "/nonexistent/ip_masquerade";
  }

  void TearDown() override {
    test_support::free_tables(table);
    configuration.reset();
  }

  void feed(const bytes& frame) {
    handle_frame(table, *configuration, frame.data(), static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size()));
  }

  counts current() const {
    return {stats_.ignored, stats_.netignored, stats_.local, stats_.ip,
            stats_.ip_udp,  stats_.ip_tcp,     stats_.ip_icmp, stats_.ip_other};
  }

  std::vector<const ipdata*> records() const {
    std::vector<const ipdata*> all;
    for (const ipdata* head : table.plist)
      for (const ipdata* r = head; r != nullptr; r = r->next) all.push_back(r);
    return all;
  }

  // The record in force the frames are judged under.
  config_ptr configuration;
  record_table table;
  statistics& stats_ = table.stats;
};

// One frame, decided alone: the counters it moves, whether it flips the
// alternation, and the record it leaves when it is the registered one.
struct expected_record {
  const char* src;
  const char* dst;
  uint8_t proto;
  uint16_t srcport, dstport;
  uint32_t bytesout, bytes;
};

struct frame_case {
  const char* what;
  std::function<void(config&)> setup;
  bytes frame;
  counts moved;
  bool flips;
  std::optional<expected_record> record;
};

bytes with_version(bytes b, uint8_t version) {
  b[14] = static_cast<uint8_t>(version << 4 | (b[14] & 0x0F));
  return b;
}

TEST_F(FrameTest, EachRuleOnOneFrame) {
  using namespace frames;
  auto none = [](config&) {};
  const frame_case cases[] = {
      {"ARP", none, cut(ethernet(0x0806), 42), {.ignored = 1}, false, {}},
      {"IPv6", none, cut(ethernet(0x86DD), 60), {.ignored = 1}, false, {}},
      {"IEEE 802.3 length in the type field", none, cut(ethernet(0x0040), 60), {.ignored = 1}, false, {}},
      {"IPv4 too short for its header", none, cut(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2)), 33),
       {.ignored = 1}, false, {}},
      {"IHL below 5", none, ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2), 4), {.ignored = 1}, false, {}},
      {"version 6 under the IPv4 type", none, with_version(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2)), 6),
       {.ignored = 1}, false, {}},
      {"version 0 under the IPv4 type", none, with_version(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1, 2)), 0),
       {.ignored = 1}, false, {}},
      {"outside every segment", none, ipv4("8.8.8.8", "1.1.1.1", 6, tcp(1, 2)), {}, true, {}},
      {"local under the default mask: source is destination", none,
       ipv4("10.1.2.3", "10.1.2.3", 17, udp(5, 6)), {.local = 1}, true, {}},
      {"same /24 is not local under the default mask", none,
       ipv4("10.1.2.3", "10.1.2.9", 17, udp(5, 6)), {.ip = 1, .udp = 1}, true,
       expected_record{"10.1.2.3", "10.1.2.9", 17, 5, 6, 28, 0}},
      {"ignoremask 255.255.255.0 makes the /24 local",
       [](config& c) { c.ignoremask = addr("255.255.255.0"); },
       ipv4("10.1.2.3", "10.1.2.9", 17, udp(5, 6)), {.local = 1}, true, {}},
      {"ignorenet on the source",
       [](config& c) { c.ignorenet = {net("10.9.0.0", "255.255.0.0")}; },
       ipv4("10.9.1.1", "8.8.8.8", 6, tcp(1, 2)), {.netignored = 1}, true, {}},
      {"ignorenet on the destination",
       [](config& c) { c.ignorenet = {net("8.8.8.0", "255.255.255.0")}; },
       ipv4("10.9.1.1", "8.8.8.8", 6, tcp(1, 2)), {.netignored = 1}, true, {}},
      {"ignorenet overruled by dontignore on the other end",
       [](config& c) {
         c.ignorenet = {net("10.9.0.0", "255.255.0.0")};
         c.dontignore = {net("8.8.8.0", "255.255.255.0")};
       },
       ipv4("10.9.1.1", "8.8.8.8", 6, tcp(1, 2)), {.ip = 1, .tcp = 1}, true,
       expected_record{"10.9.1.1", "8.8.8.8", 6, 1, 2, 40, 0}},
      {"host list of three entries, none matching",
       [](config& c) {
         c.hostlist = {{addr("1.1.1.1")}, {addr("1.1.1.2")}, {addr("1.1.1.3")}};
       },
       ipv4("10.0.0.1", "8.8.8.8", 17, udp(53, 53)), {.ignored = 3, .ip = 1, .udp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 17, 53, 53, 28, 0}},
      {"host list walk ends at the entry naming the destination",
       [](config& c) {
         c.hostlist = {{addr("1.1.1.1")}, {addr("8.8.8.8")}, {addr("1.1.1.3")}};
       },
       ipv4("10.0.0.1", "8.8.8.8", 17, udp(53, 53)), {.ignored = 1, .ip = 1, .udp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 17, 53, 53, 28, 0}},
      {"host list counts a frame that no segment serves",
       [](config& c) { c.hostlist = {{addr("1.1.1.1")}, {addr("1.1.1.2")}}; },
       ipv4("8.8.8.8", "9.9.9.9", 17, udp(53, 53)), {.ignored = 2}, true, {}},
      {"ICMP echo request: type and code times 256", none,
       ipv4("10.0.0.1", "8.8.8.8", 1, icmp(8, 0)), {.ip = 1, .icmp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 1, 2048, 0, 28, 0}},
      {"ICMP port unreachable", none, ipv4("8.8.8.8", "10.0.0.1", 1, icmp(3, 3)),
       {.ip = 1, .icmp = 1}, true, expected_record{"8.8.8.8", "10.0.0.1", 1, 768, 768, 0, 28}},
      {"IHL 6: the ports follow the option word", none,
       ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80), 6), {.ip = 1, .tcp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 44, 0}},
      {"size is the IP total length, not the captured bytes", none,
       ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80), 5, 1500), {.ip = 1, .tcp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 1500, 0}},
      {"towards a served network: direction 0", none, ipv4("8.8.8.8", "10.0.0.1", 6, tcp(80, 1234)),
       {.ip = 1, .tcp = 1}, true, expected_record{"8.8.8.8", "10.0.0.1", 6, 80, 1234, 0, 40}},
      {"other protocol: ports 0", none, ipv4("10.0.0.1", "8.8.8.8", 47, bytes(8, 0x77)),
       {.ip = 1, .other = 1}, true, expected_record{"10.0.0.1", "8.8.8.8", 47, 0, 0, 28, 0}},
      {"TCP header cut before its ports", none,
       cut(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80)), 14 + 20 + 3), {.ip = 1, .tcp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 6, 0, 0, 40, 0}},
      {"TCP header cut after its ports", none,
       cut(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80)), 14 + 20 + 4), {.ip = 1, .tcp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 6, 1234, 80, 40, 0}},
      {"IHL 15 within a 60-byte capture: no transport header", none,
       cut(ipv4("10.0.0.1", "8.8.8.8", 17, udp(1, 2), 15), 60), {.ip = 1, .udp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 17, 0, 0, 68, 0}},
      {"ICMP with only type and code captured", none,
       cut(ipv4("10.0.0.1", "8.8.8.8", 1, icmp(8, 0)), 14 + 20 + 2), {.ip = 1, .icmp = 1}, true,
       expected_record{"10.0.0.1", "8.8.8.8", 1, 2048, 0, 28, 0}},
  };
  for (const frame_case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.setup(*configuration);
    frame_rules.set_order(-1);  // this frame, if it is IPv4, is the one registered
    feed(c.frame);
    EXPECT_EQ(current(), c.moved);
    EXPECT_EQ(frame_rules.order(), c.flips ? 1 : -1);
    std::vector<const ipdata*> got = records();
    if (!c.record) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const ipdata& r = *got[0];
    EXPECT_EQ(r.src, addr(c.record->src));
    EXPECT_EQ(r.dst, addr(c.record->dst));
    EXPECT_EQ(r.proto, c.record->proto);
    EXPECT_EQ(r.srcport, c.record->srcport);
    EXPECT_EQ(r.dstport, c.record->dstport);
    EXPECT_EQ(r.bytesout, c.record->bytesout);
    EXPECT_EQ(r.bytes, c.record->bytes);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.device_name(), "eth0");
    EXPECT_EQ(r.user(), nullptr);
    EXPECT_EQ(r.from, 5000);
  }
}

TEST_F(FrameTest, TwoIdenticalFramesAfterStartRegisterOnlyTheSecond) {
  bytes frame = frames::ipv4("10.0.0.1", "8.8.8.8", 6, frames::tcp(1234, 80));
  feed(frame);
  EXPECT_TRUE(records().empty());
  feed(frame);
  EXPECT_EQ(current(), (counts{.ip = 2, .tcp = 2}));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]->count, 1u);
  EXPECT_EQ(records()[0]->bytesout, 40u);
}

// Which frames of a sequence reach the table depends on every IPv4 frame
// before them, counted or not, and on no other frame.
TEST_F(FrameTest, AlternationCountsEveryIpv4FrameAndNothingElse) {
  using namespace frames;
  const bytes served = ipv4("10.0.0.1", "8.8.8.8", 17, udp(1, 2));
  const bytes outside = ipv4("8.8.8.8", "9.9.9.9", 17, udp(1, 2));
  const bytes arp = cut(ethernet(0x0806), 42);
  const bytes runt = cut(served, 20);
  struct {
    const char* what;
    std::vector<bytes> sequence;
    uint32_t registered;  // count of the one record
  } cases[] = {
      {"served frames alone: every second", {served, served, served, served}, 2},
      {"an outside frame first shifts the alternation", {outside, served, served, served}, 2},
      {"an outside frame in between takes a turn", {served, outside, served, served, served}, 1},
      {"ARP takes no turn", {arp, served, arp, served}, 1},
      {"a runt takes no turn", {runt, served, runt, served, served}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const bytes& f : c.sequence) feed(f);
    std::vector<const ipdata*> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->count, c.registered);
  }
  // Counted frames are counted whether registered or not.
  TearDown();
  SetUp();
  for (int i = 0; i < 5; ++i) feed(served);
  EXPECT_EQ(current(), (counts{.ip = 5, .udp = 5}));
  EXPECT_EQ(records()[0]->count, 2u);
}

TEST_F(FrameTest, BothDirectionsShareOneRecordSplitByDirection) {
  using namespace frames;
  frame_rules.set_order(-1);
  feed(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(1234, 80), 5, 100));  // registered
  feed(ipv4("8.8.8.8", "10.0.0.1", 6, tcp(80, 1234), 5, 999));   // not
  feed(ipv4("8.8.8.8", "10.0.0.1", 6, tcp(80, 1234), 5, 700));   // registered
  std::vector<const ipdata*> got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->src, addr("10.0.0.1"));
  EXPECT_EQ(got[0]->bytesout, 100u);
  EXPECT_EQ(got[0]->bytes, 700u);
  EXPECT_EQ(got[0]->count, 2u);
}

TEST_F(FrameTest, DeviceIsTheHeadOfTheDeviceList) {
  configuration->promisc.insert(configuration->promisc.begin(), promisc_device{"veth7"});
  frame_rules.set_order(-1);
  feed(frames::ipv4("10.0.0.1", "8.8.8.8", 6, frames::tcp(1, 2)));
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]->device_name(), "veth7");
}

// The external address of a masquerading host is served; its connections
// are registered for the inside host, with the direction of the frame as
// captured.
TEST_F(FrameTest, MasqueradedConnectionIsRegisteredForTheInsideHost) {
  using namespace frames;
  masq_table_path = TOLLMARK_FIXTURES "/masq/table.txt";
  configuration->segment = {net("1.2.3.4", "255.255.255.255")};
  configuration->masqif = addr("1.2.3.4");
  frame_rules.set_order(-1);
  feed(ipv4("1.2.3.4", "216.239.37.100", 6, tcp(0xEA61, 80), 5, 60));
  feed(ipv4("216.239.37.100", "1.2.3.4", 6, tcp(80, 0xEA61), 5, 1));
  feed(ipv4("216.239.37.100", "1.2.3.4", 6, tcp(80, 0xEA61), 5, 1500));
  std::vector<const ipdata*> got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->src, addr("192.168.1.2"));
  EXPECT_EQ(got[0]->srcport, 1025);
  EXPECT_EQ(got[0]->dst, addr("216.239.37.100"));
  EXPECT_EQ(got[0]->dstport, 80);
  EXPECT_EQ(got[0]->bytesout, 60u);
  EXPECT_EQ(got[0]->bytes, 1500u);
  EXPECT_EQ(got[0]->count, 2u);

  // An unknown connection stays with the external address.
  feed(ipv4("1.2.3.4", "216.239.37.100", 6, tcp(0x1111, 80)));
  feed(ipv4("1.2.3.4", "216.239.37.100", 6, tcp(0x1111, 80)));
  got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0]->src == addr("1.2.3.4") || got[1]->src == addr("1.2.3.4"));
}

// Every length from 0 to 60 bytes, each in a buffer of exactly that size,
// with headers that steer the decoder as deep as it goes: the sanitizers
// catch any read past the captured bytes.
TEST_F(FrameTest, ShortAndGarbageFramesNeverReadPastTheCapture) {
  configuration->hostlist = {{addr("1.1.1.1")}};
  configuration->masqif = addr("10.0.0.1");
  masq_table_path = TOLLMARK_FIXTURES "/masq/table.txt";
  std::mt19937 random(20240501);
  const uint8_t protocols[] = {1, 6, 17, 47, 0};
  for (size_t length = 0; length <= 60; ++length) {
    for (uint8_t ihl = 0; ihl <= 15; ++ihl) {
      for (uint8_t proto : protocols) {
        SCOPED_TRACE(testing::Message() << "length " << length << " ihl " << int(ihl) << " proto "
                                        << int(proto));
        bytes whole(60);
        for (uint8_t& b : whole) b = static_cast<uint8_t>(random());
        whole[12] = 0x08;
        whole[13] = 0x00;
        whole[14] = static_cast<uint8_t>(0x40 | ihl);
        whole[23] = proto;
        const uint8_t src[] = {10, 0, 0, 1};
        std::memcpy(&whole[26], src, 4);
        auto exact = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
        std::memcpy(exact.get(), whole.data(), length);
        const counts before = current();
        const int order_before = frame_rules.order();
        handle_frame(table, *configuration, length == 0 ? nullptr : exact.get(), static_cast<uint32_t>(length), 60);
        const bool readable = length >= 34 && ihl >= 5;
        if (!readable) {
          EXPECT_EQ(current().ignored, before.ignored + 1);
          EXPECT_EQ(frame_rules.order(), order_before);
        } else {
          EXPECT_EQ(frame_rules.order(), -order_before);
        }
      }
    }
  }
  // Random type fields too: nothing but IPv4 flips the alternation.
  for (int i = 0; i < 2000; ++i) {
    size_t length = random() % 61;
    auto exact = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    for (size_t k = 0; k < length; ++k) exact[k] = static_cast<uint8_t>(random());
    const int order_before = frame_rules.order();
    handle_frame(table, *configuration, exact.get(), static_cast<uint32_t>(length), static_cast<uint32_t>(length));
    if (length < 14 || exact[12] != 0x08 || exact[13] != 0x00) {
      EXPECT_EQ(frame_rules.order(), order_before);
    }
  }
}

}  // namespace

namespace {

ipv6_network net6(const char* cidr) {
  ipv6_network n;
  EXPECT_EQ(parse_ipv6_network(cidr, n), ipv6_network_reading::ok) << cidr;
  return n;
}

std::string text6(const ipv6_address& a) {
  char out[IPV6_TEXT_SIZE];
  ipv6_text(a, out);
  return out;
}

// The IPv6 road beside the IPv4 one: without an IPv6 served network an IPv6
// frame is ignored as before and takes no turn of either alternation; with
// one, IPv6 frames take turns of their own, so the IPv4 frames billed are
// the same whatever IPv6 traffic comes between them.
TEST_F(FrameTest, Ipv6FramesHaveARoadAndAnAlternationOfTheirOwn) {
  using namespace frames;
  const bytes v4 = ipv4("10.0.0.1", "8.8.8.8", 17, udp(1, 2));
  const bytes v6 = ipv6("2001:db8:1::5", "2001:4860::8888", 6, tcp(1234, 443));
  const bytes v6_outside = ipv6("2001:4860::1", "2001:4860::8888", 6, tcp(1, 2));
  const bytes v6_runt = cut(v6, 40);
  struct {
    const char* what;
    bool serve_ipv6;
    std::vector<bytes> sequence;
    uint64_t v4_count, v6_count;  // 0: no record
    counts moved;
  } cases[] = {
      {"no IPv6 network: IPv6 is ignored and takes no turn", false, {v6, v4, v6, v4}, 1, 0, {.ignored = 2, .ip = 2, .udp = 2}},
      {"IPv6 served: every second IPv6 frame", true, {v6, v6, v6, v6, v6}, 0, 2, {.ip = 5, .tcp = 5}},
      {"interleaved: the same IPv4 frames as alone", true, {v6, v4, v6, v6, v4, v6, v4, v4}, 2, 2,
       {.ip = 8, .udp = 4, .tcp = 4}},
      {"an outside IPv6 frame takes an IPv6 turn", true, {v6_outside, v6, v6}, 0, 1, {.ip = 2, .tcp = 2}},
      {"an IPv6 runt is ignored and takes no turn", true, {v6_runt, v6, v6_runt, v6}, 0, 1, {.ignored = 2, .ip = 2, .tcp = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    frame_rules.set_order6(1);
    if (c.serve_ipv6) configuration->segment6 = {net6("2001:db8::/32")};
    for (const bytes& f : c.sequence) feed(f);
    uint64_t v4_count = 0, v6_count = 0;
    for (const ipdata* r : records()) (r->ipv6 ? v6_count : v4_count) = r->count;
    EXPECT_EQ(v4_count, c.v4_count);
    EXPECT_EQ(v6_count, c.v6_count);
    EXPECT_EQ(current(), c.moved);
  }
}

TEST_F(FrameTest, Ipv6RecordHoldsBothHostsAndBillsPayloadPlusHeader) {
  using namespace frames;
  configuration->segment6 = {net6("2001:db8::/32")};
  frame_rules.set_order6(-1);
  feed(ipv6("2001:db8:1::5", "2001:4860::8888", 6, tcp(1234, 443), 1460));  // registered
  feed(ipv6("2001:4860::8888", "2001:db8:1::5", 6, tcp(443, 1234), 999));   // not
  feed(ipv6("2001:4860::8888", "2001:db8:1::5", 6, tcp(443, 1234), 60));    // registered
  std::vector<const ipdata*> got = records();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]->ipv6);
  EXPECT_EQ(text6(got[0]->src6()), "2001:db8:1::5");
  EXPECT_EQ(text6(got[0]->dst6()), "2001:4860::8888");
  EXPECT_EQ(got[0]->bytesout, 1500u);
  EXPECT_EQ(got[0]->bytes, 100u);
  EXPECT_EQ(got[0]->count, 2u);
  EXPECT_EQ(got[0]->device_name(), "eth0");
}

// Frames whose length field reads 0, as a capture of the host's own traffic
// under segmentation offload gives them, whole and cut by a snapshot of 128
// bytes: each is billed its length on the wire less the Ethernet header and
// counted; a frame with its length given is billed by it as before.
TEST_F(FrameTest, LengthFieldOfZeroBillsTheWireLength) {
  using namespace frames;
  configuration->segment6 = {net6("2001:db8::/32")};
  configuration->alternation = false;
  const bytes tso4 = pad(with_total_length(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(40000, 443)), 0), 2974);
  const bytes tso6 = pad(ipv6("2001:db8:1::5", "2001:4860::8888", 6, tcp(40000, 443), 0), 6929);
  const bytes given4 = pad(ipv4("10.0.0.1", "8.8.8.8", 6, tcp(40000, 443), 5, 1500), 1514);
  auto capture = [this](const bytes& frame, size_t snapshot) {
    const size_t caplen = std::min(frame.size(), snapshot);
    auto exact = std::make_unique<uint8_t[]>(caplen);
    std::memcpy(exact.get(), frame.data(), caplen);
    handle_frame(table, *configuration, exact.get(), static_cast<uint32_t>(caplen), static_cast<uint32_t>(frame.size()));
  };
  for (const size_t snapshot : {size_t{65535}, size_t{128}}) {
    SCOPED_TRACE(testing::Message() << "snapshot " << snapshot);
    TearDown();
    SetUp();
    configuration->segment6 = {net6("2001:db8::/32")};
    configuration->alternation = false;
    capture(tso4, snapshot);
    capture(tso4, snapshot);
    capture(given4, snapshot);
    capture(tso6, snapshot);
    EXPECT_EQ(stats_.length_from_frame, 3u);
    EXPECT_EQ(stats_.ip, 4u);
    uint64_t v4_out = 0, v6_out = 0;
    for (const ipdata* r : records()) (r->ipv6 ? v6_out : v4_out) += r->bytesout;
    EXPECT_EQ(v4_out, 2960u + 2960u + 1500u);
    EXPECT_EQ(v6_out, 6915u);
  }
}

// Without ignoremask6 an IPv6 frame whose two ends are one address is
// local, as an IPv4 one is under the default ignoremask; two hosts of one
// network are not.
TEST_F(FrameTest, Ipv6HostToItselfIsLocal) {
  using namespace frames;
  configuration->segment6 = {net6("::1/128"), net6("2001:db8::/32")};
  configuration->alternation = false;
  feed(ipv6("::1", "::1", 6, tcp(40000, 443)));
  feed(ipv6("2001:db8::1", "2001:db8::1", 17, udp(5, 6)));
  EXPECT_EQ(current(), (counts{.local = 2}));
  EXPECT_TRUE(records().empty());
  feed(ipv6("2001:db8::1", "2001:db8::2", 17, udp(5, 6)));
  EXPECT_EQ(current(), (counts{.local = 2, .ip = 1, .udp = 1}));
  EXPECT_EQ(records().size(), 1u);
}

// The ring of a capture file's frames against handle_frame, frame by frame,
// over a sequence that mixes repeated and new host pairs with frames the
// ring cannot hold (ARP, IPv6 with IPv6 served), frames the rules refuse,
// ICMP, frames whose total length reads 0, and a table that fills up again
// and again: at every early flush the table and the counters must be what
// handle_frame leaves, and so at the end. The "flush" empties the table, so that the slots and records
// fetched for the frames still waiting go stale.
std::vector<std::string> early_flush_snapshots;

std::string table_snapshot(const record_table& table) {
  std::string text;
  for (int b = 0; b < TABLE_BUCKETS; ++b)
    for (const ipdata* r = table.plist[b]; r != nullptr; r = r->next)
      text += std::to_string(b) + ":" + std::to_string(r->src) + ">" + std::to_string(r->dst) + "/" +
              std::to_string(r->proto) + (r->ipv6 ? "v6" : "") + " " + std::to_string(r->count) + " " +
              std::to_string(r->bytes) + " " + std::to_string(r->bytesout) + " " + r->device_name() + ";";
  return text + " ip " + std::to_string(table.stats.ip) + " ignored " + std::to_string(table.stats.ignored) +
         " netignored " + std::to_string(table.stats.netignored) + " local " + std::to_string(table.stats.local) +
         " from frame " + std::to_string(table.stats.length_from_frame);
}

// An early flush as the agent makes it, and then some: the names no record
// holds any more are forgotten, and other names take the number the
// capture device had, so a frame that kept that number would name the wrong
// device.
void snapshot_and_empty(record_table& table) {
  early_flush_snapshots.push_back(table_snapshot(table));
  const uint32_t device = device_of("eth0");  // held by the records: their number
  test_support::free_tables(table);                // forgets every name no record holds
  table.table_full = false;
  table.reindex();
  for (int i = 0; i < 64 && device_of("another" + std::to_string(i)) != device; ++i) {
  }
}

TEST_F(FrameTest, RingOfCaptureFramesTakesThemAsHandleFrameDoes) {
  using namespace frames;
  configuration->segment6 = {net6("2001:db8::/32")};
  configuration->ignorenet = {net("8.8.4.0", "255.255.255.0")};
  configuration->maxrecords = 7;
  table.follow(*configuration);
  std::mt19937 random(15);
  std::vector<bytes> sequence;
  for (int i = 0; i < 600; ++i) {
    const std::string inside = "10.0." + std::to_string(random() % 3) + "." + std::to_string(random() % 5);
    const std::string outside = "8.8." + std::to_string(random() % 6) + ".8";
    // Mostly IPv4, so that the ring fills up between the frames it cannot hold.
    const unsigned kind = random() % 40;
    if (kind == 0)
      sequence.push_back(cut(ethernet(0x0806), 42));
    else if (kind == 1)
      sequence.push_back(ipv6("2001:db8:1::5", "2001:4860::8888", 6, tcp(1, 443), 100));
    else if (kind < 6)
      sequence.push_back(ipv4(outside.c_str(), inside.c_str(), 1, icmp(0, 0)));
    else if (kind < 14)
      sequence.push_back(ipv4(outside.c_str(), inside.c_str(), 17, udp(53, 999)));
    else if (kind < 17)
      sequence.push_back(pad(with_total_length(ipv4(inside.c_str(), outside.c_str(), 6, tcp(1234, 80)), 0), 3000));
    else
      sequence.push_back(ipv4(inside.c_str(), outside.c_str(), 6, tcp(1234, 80)));
  }
  // One by one through handle_frame; through the ring of a capture file
  // with the table's threshold lowered to take it; through the ring of a
  // live capture, which takes it whatever the table's size.
  enum class road { one_by_one, file_ring, live_ring };
  auto run = [&](road r) {
    table.reset();
    stats_ = {};
    frame_rules.set_order(1);
    frame_rules.set_order6(1);
    early_flush_snapshots.clear();
    const uint32_t hints_from = ring_hints_from;
    ring_hints_from = r == road::file_ring ? 0 : UINT32_MAX;
    frame_batch batch{table, configuration, snapshot_and_empty, r == road::live_ring ? ring_use::any_table : ring_use::large_tables};
    for (size_t i = 0; i < sequence.size(); ++i) {
      if (r != road::one_by_one) {
        batch.take(sequence[i].data(), static_cast<uint32_t>(sequence[i].size()),
                   static_cast<uint32_t>(sequence[i].size()));
        if (i % 97 == 96) batch.finish();
      } else {
        feed(sequence[i]);
        if (table.table_full) snapshot_and_empty(table);
      }
    }
    batch.finish();
    ring_hints_from = hints_from;
    std::vector<std::string> seen = early_flush_snapshots;
    seen.push_back(table_snapshot(table));
    test_support::free_tables(table);
    return seen;
  };
  const std::vector<std::string> one_by_one = run(road::one_by_one);
  EXPECT_GT(one_by_one.size(), 20u);
  EXPECT_EQ(run(road::file_ring), one_by_one) << "the ring of a capture file";
  EXPECT_EQ(run(road::live_ring), one_by_one) << "the ring of a live capture";
}

}  // namespace
