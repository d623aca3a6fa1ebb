#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "datagram_builder.h"
#include "log_capture.h"
#include "netflow/netflow_v5.h"
#include "netflow/trace_log.h"

namespace {

using nf_test::datagram;
using nf_test::flow;
using nf_test::ip;
using nf_test::log_capture;

std::vector<unsigned char> cut(std::vector<unsigned char> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

struct convert : ::testing::Test {
  void SetUp() override {
    saved_level = trace_level;
    trace_level = 3;
    mode_daemon = 1;
    // Poison the output: what convert_packet leaves must not depend on it.
    std::memset(&msg, 0xA5, sizeof msg);
  }
  void TearDown() override { trace_level = saved_level; }
  bool run(const std::vector<unsigned char>& bytes) { return convert_packet(bytes.data(), bytes.size(), msg); }
  int saved_level = 3;
  IPStat5Msg msg;
};

// The version is kept for the caller's line; the converter itself says
// nothing, so that the caller can hold its lines to one per exporter.
TEST_F(convert, OtherVersionsAreDroppedWithTheirNumber) {
  struct {
    std::vector<unsigned char> bytes;
    uint16_t version;
  } cases[] = {
      {datagram(0, 1).bytes, 0},     {datagram(1, 1).bytes, 1}, {datagram(7, 1).bytes, 7},
      {datagram(8, 1).bytes, 8},     {datagram(9, 1).bytes, 9}, {datagram(0xFFFF, 1).bytes, 0xFFFF},
      {{}, 0},                       {{0x00}, 0},               {{0x00, 0x09}, 9},
      {{0x01}, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    log_capture cap;
    EXPECT_FALSE(run(c.bytes));
    EXPECT_EQ(msg.header.version, c.version);
    EXPECT_TRUE(cap.lines.empty());
    EXPECT_TRUE(cap.exits.empty());
  }
}

TEST_F(convert, NumbersTurnToHostOrderWhileAddressesStayAsReceived) {
  datagram d;
  d.sequence(0xA1B2C3D4, 0x11223344).engine(3, 9);
  d.flows({{"10.1.2.3", "192.168.7.8", 65534, 0xDEADBEEF, 1025, 80, 17, 0x01020304}});
  log_capture cap;
  ASSERT_TRUE(run(d.bytes));
  EXPECT_TRUE(cap.lines.empty());
  const Flow5StatHdr& h = msg.header;
  EXPECT_EQ(h.version, 5);
  EXPECT_EQ(h.count, 1);
  EXPECT_EQ(h.SysUptime, 0x11223344u);
  EXPECT_EQ(h.unix_secs, 0x05060708u);
  EXPECT_EQ(h.unix_nsecs, 0x090a0b0cu);
  EXPECT_EQ(h.flow_sequence, 0xA1B2C3D4u);
  EXPECT_EQ(h.engine_type, 3);
  EXPECT_EQ(h.engine_id, 9);
  const IPFlow5Stat& r = msg.records[0];
  EXPECT_EQ(r.srcaddr, ip("10.1.2.3"));
  EXPECT_EQ(r.dstaddr, ip("192.168.7.8"));
  EXPECT_EQ(r.nexthop, ip("192.0.2.1"));
  EXPECT_EQ(0, std::memcmp(&r.srcaddr, d.bytes.data() + 24, 4)) << "bit for bit as received";
  EXPECT_EQ(r.input, 65534);
  EXPECT_EQ(r.output, 7);
  EXPECT_EQ(r.dPkts, 0x01020304u);
  EXPECT_EQ(r.dOctets, 0xDEADBEEFu);
  EXPECT_EQ(r.First, 100u);
  EXPECT_EQ(r.Last, 200u);
  EXPECT_EQ(r.srcport, 1025);
  EXPECT_EQ(r.dstport, 80);
  EXPECT_EQ(r.tcp_flags, 0x1b);
  EXPECT_EQ(r.prot, 17);
  EXPECT_EQ(r.src_as, 64512);
  EXPECT_EQ(r.dst_as, 64513);
  EXPECT_EQ(r.src_mask, 24);
  EXPECT_EQ(r.dst_mask, 16);
}

// Records the header counts but the datagram did not carry read as zero;
// records beyond the 30 of the buffer are never reached.
TEST_F(convert, CountsAndLengthsDisagree) {
  const flow f{"10.0.0.1", "10.0.1.1", 4, 1500, 1, 2, 6};
  std::vector<flow> thirty_one(31, f);
  struct {
    const char* name;
    std::vector<unsigned char> bytes;
    int announced;
    int held;
    int nonzero;  // leading records that carry data
  } cases[] = {
      {"count 0", datagram().flows({}).bytes, 0, 0, 0},
      {"count 0 with a record after it", datagram().add(f).count(0).bytes, 0, 0, 0},
      {"3 sent, 5 announced", datagram().flows({f, f, f}).count(5).bytes, 5, 5, 3},
      {"31 sent and announced", datagram().flows(thirty_one).bytes, 31, 30, 30},
      {"1 sent, 65535 announced", datagram().add(f).count(65535).bytes, 65535, 30, 1},
      {"header only, 2 announced", datagram(5, 2).bytes, 2, 2, 0},
      {"cut inside the header", cut(datagram(5, 2).bytes, 4), 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(&msg, 0xA5, sizeof msg);
    ASSERT_TRUE(run(c.bytes));
    EXPECT_EQ(msg.header.count, c.announced);
    EXPECT_EQ(records_held(msg), c.held);
    for (int i = 0; i < FLOW5_MAX_RECORDS; ++i) {
      SCOPED_TRACE(i);
      const IPFlow5Stat& r = msg.records[i];
      if (i < c.nonzero) {
        EXPECT_EQ(r.srcaddr, ip("10.0.0.1"));
        EXPECT_EQ(r.dOctets, 1500u);
      } else {
        IPFlow5Stat zero{};
        EXPECT_EQ(0, std::memcmp(&r, &zero, sizeof r));
      }
    }
  }
}

TEST_F(convert, RecordCutMidwayKeepsItsBytesAndZeroesTheRest) {
  datagram d;
  d.flows({{"10.0.0.1", "10.0.1.1", 4, 0x00ABCDEF, 1, 2, 6}});
  // Keep the record up to the first two bytes of dOctets (offset 20 of 48).
  d.bytes.resize(24 + 22);
  ASSERT_TRUE(run(d.bytes));
  EXPECT_EQ(msg.records[0].input, 4);
  EXPECT_EQ(msg.records[0].dOctets, 0x00AB0000u);
  EXPECT_EQ(msg.records[0].srcport, 0);
  EXPECT_EQ(msg.records[0].prot, 0);
}

TEST_F(convert, NeverLooksPastTheBufferOrTheLength) {
  // The datagram lies at the very end of a larger block whose next bytes
  // would be read by any overrun; with ASan, an exact-size heap block does
  // the same.
  std::vector<flow> many(30, flow{"10.0.0.1", "10.0.1.1", 1, 1, 1, 1, 6});
  datagram d;
  d.flows(many).count(65535);
  for (size_t length : {size_t{0}, size_t{1}, size_t{23}, size_t{24}, size_t{25}, size_t{1463},
                        size_t{1464}}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> exact = cut(d.bytes, length);
    unsigned char* heap = new unsigned char[length == 0 ? 1 : length];
    if (length) std::memcpy(heap, exact.data(), length);
    convert_packet(heap, length, msg);
    delete[] heap;
  }
  // A longer datagram than the buffer: only the first 1464 bytes count.
  std::vector<unsigned char> longer = d.bytes;
  longer.resize(4000, 0xFF);
  ASSERT_TRUE(run(longer));
  EXPECT_EQ(records_held(msg), 30);
  EXPECT_EQ(msg.records[29].srcaddr, ip("10.0.0.1"));
}

// Collects what read_v5_flows hands on.
struct collected final : flow_sink {
  std::vector<flow_record> records;
  void flow(const flow_record& r) override { records.push_back(r); }
  void sampling(const template_key&, const sampler_announcement&) override {}
};

// The receive path reads the records from the received bytes, not from a
// converted datagram: whatever the datagram's shape, it must hand on what
// convert_packet holds, record for record, zeros where the bytes ran out,
// and never read past them (exact-size heap copies under ASan).
TEST_F(convert, RecordsReadFromTheBytesAreTheConvertedOnes) {
  std::vector<flow> thirty_one;
  for (int i = 0; i < 31; ++i)
    thirty_one.push_back({"10.0.0.1", "198.51.100.7", static_cast<uint16_t>(i + 1), 1000u + static_cast<uint32_t>(i),
                          static_cast<uint16_t>(1024 + i), 443, static_cast<uint8_t>(i % 2 ? 17 : 6),
                          static_cast<uint32_t>(i + 2)});
  const std::vector<flow> three(thirty_one.begin(), thirty_one.begin() + 3);
  std::vector<unsigned char> longer = datagram().flows(thirty_one).bytes;
  longer.resize(4000, 0xFF);
  struct {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"three records", datagram().flows(three).bytes},
      {"31 sent and announced", datagram().flows(thirty_one).bytes},
      {"3 sent, 5 announced", datagram().flows(three).count(5).bytes},
      {"1 sent, 65535 announced", datagram().flows(three).count(65535).bytes},
      {"cut inside the second record", cut(datagram().flows(three).bytes, 24 + 48 + 22)},
      {"cut inside the header", cut(datagram(5, 2).bytes, 7)},
      {"count 0 with records after it", datagram().flows(three).count(0).bytes},
      {"longer than the buffer", longer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> heap(c.bytes);
    heap.shrink_to_fit();
    ASSERT_TRUE(run(heap));
    Flow5StatHdr header;
    ASSERT_TRUE(convert_header(heap.data(), heap.size(), header));
    EXPECT_EQ(0, std::memcmp(&header, &msg.header, sizeof header));
    collected sink;
    read_v5_flows(heap.data(), heap.size(), header, sink);
    ASSERT_EQ(sink.records.size(), static_cast<size_t>(records_held(msg)));
    for (size_t i = 0; i < sink.records.size(); ++i) {
      SCOPED_TRACE(i);
      const flow_record& got = sink.records[i];
      const IPFlow5Stat& want = msg.records[i];
      EXPECT_EQ(got.src.family, 4);
      EXPECT_EQ(got.dst.family, 4);
      EXPECT_EQ(got.src.v4(), want.srcaddr);
      EXPECT_EQ(got.dst.v4(), want.dstaddr);
      EXPECT_EQ(got.proto, want.prot);
      EXPECT_EQ(got.srcport, want.srcport);
      EXPECT_EQ(got.dstport, want.dstport);
      EXPECT_EQ(got.octets, want.dOctets);
      EXPECT_EQ(got.packets, want.dPkts);
      EXPECT_EQ(got.input, want.input);
    }
  }
}

}  // namespace
