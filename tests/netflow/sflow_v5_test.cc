// sFlow v5 datagrams: every sample and record format the collector reads,
// the ones it reads past, lengths and counts that lie, and what the table
// bills for them: the sampled packet's IP length times the sampling rate,
// every sample, whatever the alternation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/base/ipv4_text.h"
#include "common/config/config.h"
#include "common/table/traffic_table.h"
#include "netflow/datagram_input.h"
#include "netflow/flow_account.h"
#include "netflow/sflow_loss.h"
#include "netflow/sflow_v5.h"
#include "sflow_builder.h"
#include "tests/capture/frame_builder.h"
#include "tests/support/tables.h"

namespace {

using namespace sflow_test;

// What the parser handed on, as text: family, addresses, protocol, ports,
// size, rate, input.
struct recording_sink final : sflow_sink {
  std::vector<sflow_header> headers;
  std::vector<std::string> samples;
  void header(const sflow_header& h) override { headers.push_back(h); }
  // Puts the fields a case compares into one string, so a mismatch prints the whole sample. The
  // family decides which key is read: key for IPv4, key6 for IPv6.
  void sample(const sflow_header&, const sflow_sample& s) override {
    std::string text;
    if (s.family == 4) {
      // Each address is copied into its own buffer before the next intoa call, so the text does
      // not depend on what that call does to an earlier result. Sixteen bytes hold the longest
      // dotted address and its null.
      char a[16], b[16];
      snprintf(a, sizeof a, "%s", intoa(s.key.src));
      snprintf(b, sizeof b, "%s", intoa(s.key.dst));
      text = std::string("4 ") + a + " " + b + " " + std::to_string(s.key.proto) + " " + std::to_string(s.key.srcport) +
             " " + std::to_string(s.key.dstport) + " size " + std::to_string(s.key.size);
    } else if (s.family == 6) {
      char a[IPV6_TEXT_SIZE], b[IPV6_TEXT_SIZE];
      ipv6_text(s.key6.src, a);
      ipv6_text(s.key6.dst, b);
      text = std::string("6 ") + a + " " + b + " " + std::to_string(s.key6.proto) + " " +
             std::to_string(s.key6.srcport) + " " + std::to_string(s.key6.dstport) + " size " +
             std::to_string(s.key6.size);
    } else {
      // A sample whose packet could not be read is still handed on, with its rate and input but no
      // addresses.
      text = "none";
    }
    samples.push_back(text + " rate " + std::to_string(s.rate) + " input " + std::to_string(s.input));
  }
};

// The 1500 is the IP total length, which the cases expect as the size, however few bytes the frame
// really carries.
const frames::bytes tcp_frame = frames::ipv4("10.0.0.1", "8.8.8.8", 6, frames::tcp(40000, 80), 5, 1500);
// Here 1200 is the payload length; the 40 bytes of the IPv6 header make the size 1240.
const frames::bytes udp6_frame = frames::ipv6("2001:db8::1", "2001:db8:ff::2", 17, frames::udp(5353, 53), 1200);

// Inserts the tags at offset 12, after the two MAC addresses and before the EtherType. The frame
// is taken by value, so the shared constants stay as they are.
frames::bytes tagged(frames::bytes frame, std::initializer_list<uint8_t> tags) {
  frame.insert(frame.begin() + 12, tags);
  return frame;
}
// Copies the frame from offset on; 14 drops the Ethernet header and leaves a bare IP packet. The
// offset must not exceed the frame's size.
frames::bytes from(const frames::bytes& frame, size_t offset) { return {frame.begin() + static_cast<long>(offset), frame.end()}; }

struct parse_case {
  const char* name;
  bytes datagram;
  // The samples expected at the sink, in datagram order; empty when the one sample is broken.
  std::vector<std::string> samples;
  uint64_t malformed;
};

// A datagram counts as readable once its header is, even if a sample in it is broken: samples
// before the break stand, and malformed rises by one. Formats the parser does not know are skipped
// by their length and are no error.
TEST(sflow_datagram, EverySampleAndRecordFormat) {
  const flow_fields rate4{.sequence = 9, .rate = 4, .input = 7};
  const std::string tcp4 = "4 10.0.0.1 8.8.8.8 6 40000 80 size 1500";
  // The cut at 34 bytes leaves 14 of Ethernet and 20 of IPv4, so the ports read as 0 while the
  // size is still 1500. The stated length of 54 adds the 20 bytes of TCP, so the ports are read
  // and the padding is ignored. A stated length of 400 runs past the record and costs the whole
  // sample.
  const std::vector<parse_case> cases = {
      {"raw Ethernet header in a flow sample", datagram({}, {flow_sample(rate4, {raw_header(tcp_frame)})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"raw Ethernet header in an expanded flow sample",
       datagram({}, {flow_sample(rate4, {raw_header(tcp_frame)}, true)}), {tcp4 + " rate 4 input 7"}, 0},
      {"802.1Q tag", datagram({}, {flow_sample(rate4, {raw_header(tagged(tcp_frame, {0x81, 0x00, 0x00, 0x64}))})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"802.1ad and 802.1Q tags",
       datagram({}, {flow_sample(rate4, {raw_header(tagged(tcp_frame, {0x88, 0xA8, 0x00, 0x0A, 0x81, 0x00, 0x00, 0x64}))})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"three tags are more than a sample carries",
       datagram({}, {flow_sample(rate4, {raw_header(tagged(tcp_frame, {0x88, 0xA8, 0, 1, 0x88, 0xA8, 0, 2, 0x81, 0, 0, 3}))})}),
       {"none rate 4 input 7"}, 0},
      {"IPv6 in an Ethernet header", datagram({}, {flow_sample(rate4, {raw_header(udp6_frame)})}),
       {"6 2001:db8::1 2001:db8:ff::2 17 5353 53 size 1240 rate 4 input 7"}, 0},
      {"bare IPv4 header (protocol 11)", datagram({}, {flow_sample(rate4, {raw_header(from(tcp_frame, 14), 11)})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"bare IPv6 header (protocol 12)", datagram({}, {flow_sample(rate4, {raw_header(from(udp6_frame, 14), 12)})}),
       {"6 2001:db8::1 2001:db8:ff::2 17 5353 53 size 1240 rate 4 input 7"}, 0},
      {"header cut after the IP header: the IP total length still counts",
       datagram({}, {flow_sample(rate4, {raw_header(frames::cut(tcp_frame, 34))})}),
       {"4 10.0.0.1 8.8.8.8 6 0 0 size 1500 rate 4 input 7"}, 0},
      {"sampled IPv4", datagram({}, {flow_sample(rate4, {sampled_ipv4(576, 17, "10.0.0.2", "9.9.9.9", 123, 123)})}),
       {"4 10.0.0.2 9.9.9.9 17 123 123 size 576 rate 4 input 7"}, 0},
      {"sampled IPv6",
       datagram({}, {flow_sample(rate4, {sampled_ipv6(1280, 6, "2001:db8::5", "2001:db8:ff::9", 443, 50000)})}),
       {"6 2001:db8::5 2001:db8:ff::9 6 443 50000 size 1280 rate 4 input 7"}, 0},
      {"extended switch and an enterprise record read past",
       datagram({}, {flow_sample(rate4, {record(1001, bytes(16, 0)), record(4413u << 12 | 1, bytes(12, 1)),
                                         raw_header(tcp_frame)})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"a second packet record of one sample is not billed twice",
       datagram({}, {flow_sample(rate4, {raw_header(tcp_frame), sampled_ipv4(1500, 6, "10.0.0.1", "8.8.8.8", 1, 2)})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"counter samples and an enterprise sample read past",
       datagram({}, {counter_sample(), record(4413u << 12 | 1, bytes(20, 0)), flow_sample(rate4, {raw_header(tcp_frame)})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"header protocol of another link: a sample without a packet",
       datagram({}, {flow_sample(rate4, {raw_header(tcp_frame, 7)})}), {"none rate 4 input 7"}, 0},
      {"header shorter than its record",
       datagram({}, {flow_sample(rate4, {raw_header(frames::pad(tcp_frame, 80), 1, 0, 54)})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"header longer than its record breaks the sample; the one before stands",
       datagram({}, {flow_sample(rate4, {raw_header(tcp_frame)}), flow_sample(rate4, {raw_header(tcp_frame, 1, 0, 400)})}),
       {tcp4 + " rate 4 input 7"}, 1},
      {"more samples said than sent",
       datagram({.samples_said = 1000}, {flow_sample(rate4, {raw_header(tcp_frame)})}), {tcp4 + " rate 4 input 7"}, 1},
      {"fewer samples said than sent: the rest is not read",
       datagram({.samples_said = 1}, {flow_sample(rate4, {raw_header(tcp_frame)}), flow_sample(rate4, {raw_header(tcp_frame)})}),
       {tcp4 + " rate 4 input 7"}, 0},
      {"a record count that lies",
       datagram({}, {flow_sample({.rate = 4, .input = 7, .records_said = 0x7FFFFFFF}, {raw_header(tcp_frame)})}), {}, 1},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink and new counters for each case, so both expectations below are for this datagram
    // alone.
    recording_sink sink;
    sflow_stats stats;
    const sflow_header h = read_sflow(c.datagram.data(), c.datagram.size(), exporter_address(1u), stats, sink);
    EXPECT_TRUE(h.readable);
    EXPECT_EQ(sink.samples, c.samples);
    EXPECT_EQ(stats.malformed, c.malformed);
    // Every cut of the datagram reads without a read past it.
    for (size_t n = 0; n < c.datagram.size(); ++n) {
      // The cut is copied into a vector of exactly n bytes, so a memory checker can notice a read
      // past its end. Passing the full buffer with a smaller size would hide such a read, as the
      // bytes after it exist.
      const bytes cut(c.datagram.begin(), c.datagram.begin() + static_cast<long>(n));
      recording_sink cut_sink;
      sflow_stats cut_stats;
      read_sflow(cut.data(), cut.size(), exporter_address(1u), cut_stats, cut_sink);
      // How many samples survive depends on where the cut falls, so the check is an upper bound: a
      // cut must not add samples.
      EXPECT_LE(cut_sink.samples.size(), c.samples.size());
    }
  }
}

TEST(sflow_datagram, HeaderOfEitherFamily) {
  recording_sink sink;
  sflow_stats stats;
  const bytes v6 = datagram({.agent = "2001:db8::77", .sub_agent = 3, .sequence = 42}, {});
  const sflow_header h = read_sflow(v6.data(), v6.size(), exporter_address(1u), stats, sink);
  ASSERT_TRUE(h.readable);
  // The agent comes from the datagram itself, not from the sender address passed to read_sflow.
  EXPECT_STREQ(exporter_name(h.agent).text, "2001:db8::77");
  EXPECT_EQ(h.sub_agent, 3u);
  EXPECT_EQ(h.sequence, 42u);
  const bytes v4 = datagram({.agent = "192.0.2.10"}, {});
  EXPECT_STREQ(exporter_name(read_sflow(v4.data(), v4.size(), exporter_address(1u), stats, sink).agent).text,
               "192.0.2.10");
  bytes unknown_type = v4;
  // Bytes 0 to 3 hold the version and 4 to 7 the address type, so this turns type 1 (IPv4) into 9.
  // The address length is then unknown and the header cannot be read.
  unknown_type[7] = 9;
  EXPECT_FALSE(read_sflow(unknown_type.data(), unknown_type.size(), exporter_address(1u), stats, sink).readable);
  // The counters are shared by the three reads of this test, so the 1 also shows that the first
  // two added nothing.
  EXPECT_EQ(stats.malformed, 1u);
}

// sFlow opens with a 32-bit version, 0x00000005, while NetFlow opens with a 16-bit one. Read as
// one word, the samples below are 0x00050001 and 0x00090005; the second ends in 5 as well, so the
// upper half has to be looked at too.
TEST(sflow_datagram, ToldFromNetFlowByItsFirstWord) {
  const bytes sflow = datagram({}, {});
  EXPECT_TRUE(is_sflow_datagram(sflow.data(), sflow.size()));
  const unsigned char v5[] = {0, 5, 0, 1, 0, 0, 0, 0};
  const unsigned char v9[] = {0, 9, 0, 5, 0, 0, 0, 0};
  EXPECT_FALSE(is_sflow_datagram(v5, sizeof v5));
  EXPECT_FALSE(is_sflow_datagram(v9, sizeof v9));
  // Three bytes cannot hold the first word, so the answer is no although they match its start.
  EXPECT_FALSE(is_sflow_datagram(sflow.data(), 3));
}

// Two agents, and two sub-agents of one, with the same sequence numbers.
TEST(sflow_loss_table, AgentsAndSubAgentsKeepTheirOwnNumbers) {
  sflow_loss loss;
  const exporter_address a(frames::addr("192.0.2.1")), b(frames::addr("192.0.2.2"));
  for (uint32_t seq : {1u, 2u, 5u}) {  // 3 and 4 lost
    // note_datagram finds or makes the agent's entry, and note_sample then updates that entry, so
    // the calls have to come in this order.
    sflow_agent* x = loss.note_datagram(a, 0, seq);
    ASSERT_NE(x, nullptr);
    // The last argument is the source's running drop count: 2, 2, then 7. The first value is the
    // starting point, so the growth is 5, not 7.
    loss.note_sample(*x, 3, seq * 10, seq == 5 ? 7 : 2);
  }
  for (uint32_t seq : {1u, 2u, 3u}) loss.note_sample(*loss.note_datagram(a, 1, seq), 3, seq, 0);
  // The final 2 arrives after 3, both as a datagram and as a sample number. It is counted as a
  // sample but adds no loss.
  for (uint32_t seq : {1u, 2u, 3u, 2u}) loss.note_sample(*loss.note_datagram(b, 0, seq), 3, seq, 0);
  std::vector<std::string> seen;
  loss.for_each([&](const sflow_agent& e) {
    seen.push_back(std::string(exporter_name(e.addr).text) + "/" + std::to_string(e.sub_agent) +
                   " samples " + std::to_string(e.samples) + " lost " + std::to_string(e.lost_datagrams) +
                   " lost samples " + std::to_string(e.lost_samples) + " dropped " + std::to_string(e.dropped));
  });
  // Sorted so that the comparison does not depend on the order in which for_each visits the
  // entries.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      // Sample numbers 10, 20, 50: 9 and 29 in between; the drops grew by 5.
                      "192.0.2.1/0 samples 3 lost 2 lost samples 38 dropped 5",
                      "192.0.2.1/1 samples 3 lost 0 lost samples 0 dropped 0",
                      // A late datagram: nothing lost.
                      "192.0.2.2/0 samples 4 lost 0 lost samples 0 dropped 0",
                  }));
  // A jump forward counts what it skipped; an agent that starts again
  // counts nothing and is followed from its new numbers.
  sflow_agent* restarted = loss.note_datagram(a, 1, 100000);
  // Sub-agent 1 stood at 3, so 4 was due and the jump to 100000 skipped 99996 datagrams. Going
  // back to 1 is taken as a restart, and 2 then follows on, so neither adds to the loss.
  loss.note_datagram(a, 1, 1);
  loss.note_datagram(a, 1, 2);
  // The entry is read through the pointer taken before the last two calls, so the test relies on
  // entries staying in place while the table is used.
  EXPECT_EQ(restarted->lost_datagrams, 100000u - 4u);
}

// Passes whole datagrams through process_datagram and looks at the billed records. The rules, the
// sFlow counters and the agent table live outside the fixture, so SetUp resets them; otherwise
// results would depend on the tests run before.
struct sflow_billing : ::testing::Test {
  void SetUp() override {
    table.reset();
    stats = {};
    configuration = std::make_unique<config>();
    configuration->segment = {{frames::addr("10.0.0.0"), frames::addr("255.0.0.0")}};
    ipv6_network net;
    parse_ipv6_network("2001:db8::/48", net);
    // The /48 covers 2001:db8:0, so 2001:db8::1 is on the billed side and 2001:db8:ff::2 is
    // outside it.
    configuration->segment6 = {net};
    flow_rules.set_order(1);
    flow_sflow_stats = {};
    sflow_agents.reset();
  }
  void TearDown() override {
    test_support::free_tables(table);
    configuration.reset();
  }
  void feed(const bytes& d) { process_datagram(table, *configuration, d.data(), d.size(), exporter_address(frames::addr("127.0.0.1"))); }
  // Bytes out and in, and the count, of each record.
  std::vector<std::string> table_text() const {
    // One line per record: plist holds the heads of linked chains, and an empty chain adds
    // nothing. The lines are sorted so that a record's place in the table does not matter.
    std::vector<std::string> out;
    for (const ipdata* head : table.plist)
      for (const ipdata* r = head; r; r = r->next)
        out.push_back(std::string(r->ipv6 ? "6" : "4") + " dev " + r->device_name() + " out " +
                      std::to_string(r->bytesout) + " in " + std::to_string(r->bytes) + " count " +
                      std::to_string(r->count));
    std::sort(out.begin(), out.end());
    return out;
  }
  config_ptr configuration;
  record_table table;
  // Another name for the table's own counters, so clearing it in SetUp clears them there.
  statistics& stats = table.stats;
};

TEST_F(sflow_billing, EachSampleTimesItsRateWhateverTheAlternation) {
  // Alternation has to be on by default here, or the test would not show that sFlow samples ignore
  // it.
  ASSERT_TRUE(configuration->alternation);
  const frames::bytes back = frames::ipv4("8.8.8.8", "10.0.0.1", 6, frames::tcp(80, 40000), 5, 40);
  feed(datagram({.sequence = 1}, {flow_sample({.sequence = 1, .rate = 4, .input = 7}, {raw_header(tcp_frame)}),
                                  flow_sample({.sequence = 2, .rate = 4, .input = 7}, {raw_header(back)}),
                                  flow_sample({.sequence = 3, .rate = 1000, .input = 7}, {raw_header(udp6_frame)})}));
  feed(datagram({.sequence = 2}, {flow_sample({.sequence = 4, .rate = 4, .input = 7}, {raw_header(tcp_frame)}),
                                  // A rate of 0 is billed as sent.
                                  flow_sample({.sequence = 5, .rate = 0, .input = 7}, {raw_header(back)})}));
  // Out is 1500 * 4 twice, 12000. In is 40 * 4 plus 40 * 1, 200, as rate 0 bills the size once.
  // IPv6 is 1240 * 1000. The count rises by one per sample and is not scaled by the rate.
  EXPECT_EQ(table_text(), (std::vector<std::string>{"4 dev 7 out 12000 in 200 count 4", "6 dev 7 out 1240000 in 0 count 1"}));
  EXPECT_EQ(stats.ip, 5u);
  EXPECT_EQ(flow_sflow_stats.zero_rate, 1u);
  // NetFlow records still alternate, from where they stood.
  EXPECT_EQ(flow_rules.order(), 1);
}

TEST_F(sflow_billing, RateTimesALargeSizeHoldsAtTheLargestCount) {
  // The largest IPv4 size times the largest rate still fits in 64 bits, so the product must be
  // exact.
  EXPECT_EQ(scaled(65535, 0xFFFFFFFFu), 65535ull * 0xFFFFFFFFull);
  // UINT64_MAX / 2 times 3 does not fit; the result stays at the maximum instead of wrapping to a
  // smaller bill.
  EXPECT_EQ(scaled(UINT64_MAX / 2, 3), UINT64_MAX);
}

}  // namespace
