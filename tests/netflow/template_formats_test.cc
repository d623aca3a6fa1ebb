// The v9 and IPFIX readers on datagrams softflowd sent (decoded by tshark for
// the expectations) and on crafted ones: templates, options, exporters with
// the same ids, replacement, withdrawal, data before its template, every
// truncation, counters of 1 to 8 bytes, variable-length fields.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "netflow/ipfix.h"
#include "netflow/netflow_v9.h"
#include "netflow/sequence_loss.h"
#include "netflow/template_formats.h"
#include "netflow/template_store.h"
#include "template_builder.h"
#include "tests/support/debug_output.h"

namespace {

using nf_test::bytes;
using nf_test::export_datagram;
using nf_test::field;
using nf_test::ipv4_fields;
using nf_test::ipv4_record;
using nf_test::number;
using nf_test::v4;

uint32_t addr(const char* dotted) { return inet_addr(dotted); }

std::string text_of(const flow_address& a) {
  char out[INET6_ADDRSTRLEN] = "";
  inet_ntop(a.family == 4 ? AF_INET : AF_INET6, a.bytes, out, sizeof out);
  return out;
}

// A record as tshark_records.py writes one (without the datagram number).
std::string line_of(const flow_record& r) {
  std::ostringstream o;
  o << text_of(r.src) << '\t' << text_of(r.dst) << '\t' << unsigned{r.proto} << '\t' << r.srcport << '\t'
    << r.dstport << '\t' << r.octets << '\t' << r.packets << '\t' << r.input;
  return o.str();
}

struct collecting_sink final : flow_sink {
  std::vector<flow_record> records;
  std::vector<std::pair<uint64_t, uint64_t>> samplings;
  void flow(const flow_record& r) override { records.push_back(r); }
  std::vector<sampler_announcement> announcements;
  void sampling(const template_key&, const sampler_announcement& a) override {
    samplings.emplace_back(a.interval, a.space);
    announcements.push_back(a);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const flow_record& r : records) out.push_back(line_of(r));
    return out;
  }
};

// A reader with a store of its own: datagrams in, records and counts out.
struct reader {
  std::unique_ptr<template_store> store = std::make_unique<template_store>();
  template_stats stats;
  collecting_sink sink;
  std::unique_ptr<sequence_tracker> sequences = std::make_unique<sequence_tracker>();

  export_header read(const bytes& datagram, uint32_t exporter = addr("127.0.0.1"), time_t now = 1000) {
    // An exact-size copy: a read past the datagram is a sanitizer error.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[datagram.size() + 1]);
    std::copy(datagram.begin(), datagram.end(), copy.get());
    const bool v9 = datagram.size() >= 2 && datagram[1] == 9;
    const export_header h = v9 ? read_v9(copy.get(), datagram.size(), exporter, now, *store, stats, sink)
                               : read_ipfix(copy.get(), datagram.size(), exporter, now, *store, stats, sink);
    if (h.readable) sequences->note(exporter, h);
    return h;
  }
};

bytes from_hex(const std::string& hex) {
  bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<bytes> fixture_datagrams(const std::string& name) {
  std::ifstream in(std::string(TOLLMARK_FIXTURES) + "/netflow/" + name + ".hex");
  std::vector<bytes> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(from_hex(line));
  return out;
}

// tshark's records of the fixture, each line without its datagram number.
std::vector<std::string> fixture_records(const std::string& name) {
  std::ifstream in(std::string(TOLLMARK_FIXTURES) + "/netflow/" + name + ".records");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
  return out;
}

// A datagram of each format with one template and one data set.
bytes one_flow(uint16_t version, uint16_t template_id, const std::vector<field>& fields, const bytes& record,
               uint32_t domain = 0, uint32_t sequence = 0) {
  return export_datagram(version, sequence, domain).templates(template_id, fields).data(template_id, {record}).done();
}

TEST(template_formats, SoftflowdDatagramsGiveTheRecordsTsharkReads) {
  struct {
    const char* fixture;
    uint64_t interval, space;  // the sampling its options record tells
    uint64_t ipv6;             // IPv6 flow records among them
  } cases[] = {
      {"softflowd-v9", 1, 0, 4},
      {"softflowd-ipfix", 1, 0, 4},
      {"softflowd-v9-sampled", 2, 0, 0},
      {"softflowd-ipfix-sampled", 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    reader r;
    const std::vector<bytes> datagrams = fixture_datagrams(c.fixture);
    ASSERT_GE(datagrams.size(), 2u);
    uint32_t data_records = 0;
    for (const bytes& d : datagrams) {
      const export_header h = r.read(d);
      EXPECT_TRUE(h.readable);
      EXPECT_TRUE(h.all_sets_known);
      data_records += h.data_records;
    }
    EXPECT_EQ(r.sink.lines(), fixture_records(c.fixture));
    // Four flow templates and one options template, sent once.
    EXPECT_EQ(r.store->size(), 5u);
    EXPECT_EQ(r.store->counts().added, 5u);
    EXPECT_EQ(r.stats.options_records, 1u);
    EXPECT_EQ(r.stats.sets_without_template, 0u);
    EXPECT_EQ(r.stats.malformed, 0u);
    EXPECT_EQ(r.stats.incomplete_records, 0u);
    uint64_t v6 = 0;
    for (const flow_record& f : r.sink.records) v6 += f.src.family == 6;
    EXPECT_EQ(v6, c.ipv6);
    EXPECT_EQ(r.sink.samplings, (std::vector<std::pair<uint64_t, uint64_t>>{{c.interval, c.space}}));
    // Every export packet arrived, in order. (softflowd numbers an IPFIX
    // message by its flow records up to and with its own, where the
    // numbers should count the data records before it: its gaps say
    // nothing, and are left out here.)
    if (std::string(c.fixture).find("v9") != std::string::npos) {
      EXPECT_EQ(r.sequences->lost(), 0u);
    }
    uint64_t received = 0;
    r.sequences->for_each([&](const exporter_sequence& e) { received += e.received; });
    EXPECT_EQ(received, data_records);
  }
}

// Where the sets of a datagram end (after its header).
std::vector<size_t> set_ends(const bytes& d) {
  size_t at = d[1] == 9 ? V9_HEADER_SIZE : IPFIX_HEADER_SIZE;
  std::vector<size_t> ends{at};
  while (at + 4 <= d.size()) {
    at += static_cast<size_t>(d[at + 2] << 8 | d[at + 3]);
    ends.push_back(at);
  }
  return ends;
}

TEST(template_formats, EveryTruncationReadsAPrefixAndNothingPastTheCut) {
  for (const char* name : {"softflowd-v9", "softflowd-ipfix", "softflowd-v9-sampled", "softflowd-ipfix-sampled"}) {
    const bytes whole = fixture_datagrams(name)[0];
    const std::vector<size_t> ends = set_ends(whole);
    reader full;
    full.read(whole);
    const std::vector<std::string> all = full.sink.lines();
    ASSERT_FALSE(all.empty());
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(cut));
      reader r;
      const export_header h = r.read(bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
      const std::vector<std::string> got = r.sink.lines();
      ASSERT_LE(got.size(), all.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
      if (whole[1] == 10) {
        // The message length says more than came: nothing of it is read.
        EXPECT_FALSE(h.readable);
        EXPECT_TRUE(got.empty());
      }
      // A cut datagram is counted as malformed, unless the cut fell between
      // two flowsets of a v9 datagram (or three bytes after, too few for
      // another).
      bool between = false;
      for (size_t end : ends) between |= cut >= end && cut < end + 4;
      EXPECT_EQ(r.stats.malformed, whole[1] == 9 && between ? 0u : 1u);
    }
  }
}

TEST(template_formats, CountersOfOneToEightBytes) {
  struct {
    uint16_t octet_bytes;
    uint64_t octets;
  } cases[] = {{1, 200}, {2, 60000}, {4, 4294967295u}, {8, 4294967296u * 3 + 7}, {8, 18446744073709551615u}};
  for (uint16_t version : {9, 10})
    for (const auto& c : cases) {
      SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(c.octet_bytes) + " bytes");
      reader r;
      r.read(one_flow(version, 300, ipv4_fields(c.octet_bytes),
                      ipv4_record("10.0.0.1", "8.8.8.8", 1000, 80, 6, 3, c.octets, c.octet_bytes)));
      ASSERT_EQ(r.sink.records.size(), 1u);
      EXPECT_EQ(r.sink.records[0].octets, c.octets);
      EXPECT_EQ(line_of(r.sink.records[0]), "10.0.0.1\t8.8.8.8\t6\t1000\t80\t" + std::to_string(c.octets) + "\t1\t3");
    }
}

TEST(template_formats, ARecordReadsTheSameWhetherPlannedOrWalked) {
  // Up to MAX_READS used fields a fixed layout is planned; beyond, and with
  // a field of variable length, each record is walked field by field. The
  // same values come out (the last of a repeated field counts).
  std::vector<field> fields = ipv4_fields(8);
  nf_test::bytes record = ipv4_record("10.0.0.1", "8.8.8.8", 1000, 80, 6, 3, 5000000000u, 8, 9);
  struct {
    const char* name;
    unsigned extra_octets;  // repeated byte counts after the usual fields
    bool variable;
  } cases[] = {{"planned", 0, false}, {"planned, full", flow_template::MAX_READS - 8, false},
               {"walked, too many used fields", flow_template::MAX_READS - 7, false},
               {"walked, variable length", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<field> f = fields;
    nf_test::bytes rec = record;
    for (unsigned i = 0; i < c.extra_octets; ++i) {
      f.push_back({1, 2});
      for (unsigned char b : number(i == c.extra_octets - 1 ? 777 : i, 2)) rec.push_back(b);
    }
    if (c.variable) {
      f.push_back({82, VARIABLE_LENGTH});
      for (unsigned char b : nf_test::variable("eth1")) rec.push_back(b);
    }
    reader r;
    r.read(one_flow(10, 256, f, rec));
    const flow_template* kept = r.store->find({.exporter = addr("127.0.0.1"), .domain = 0, .id = 256, .version = 10}, 1000);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->planned, std::string(c.name).starts_with("planned"));
    ASSERT_EQ(r.sink.records.size(), 1u);
    const uint64_t octets = c.extra_octets ? 777 : 5000000000u;
    EXPECT_EQ(line_of(r.sink.records[0]), "10.0.0.1\t8.8.8.8\t6\t1000\t80\t" + std::to_string(octets) + "\t9\t3");
  }
}

TEST(template_formats, ExportersAndDomainsWithTheSameIdsNeverMix) {
  // The same template id 256, laid out differently by each sender.
  const std::vector<field> forward = {{8, 4}, {12, 4}, {1, 4}, {4, 1}};
  const std::vector<field> reverse = {{12, 4}, {8, 4}, {4, 1}, {1, 8}};
  auto rec_forward = [](const char* s, const char* d, uint32_t n) {
    bytes b = v4(s);
    for (const bytes& p : {v4(d), number(n, 4), number(6, 1)}) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  auto rec_reverse = [](const char* s, const char* d, uint64_t n) {
    bytes b = v4(d);
    for (const bytes& p : {v4(s), number(17, 1), number(n, 8)}) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  for (uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    reader r;
    r.read(export_datagram(version).templates(256, forward).done(), addr("127.0.0.1"));
    r.read(export_datagram(version).templates(256, reverse).done(), addr("127.0.0.2"));
    r.read(export_datagram(version, 0, 7).templates(256, reverse).done(), addr("127.0.0.1"));
    EXPECT_EQ(r.store->size(), 3u);
    r.read(export_datagram(version, 1).data(256, {rec_forward("10.0.0.1", "8.8.8.8", 100)}).done(), addr("127.0.0.1"));
    r.read(export_datagram(version, 1).data(256, {rec_reverse("10.0.0.2", "8.8.4.4", 200)}).done(), addr("127.0.0.2"));
    r.read(export_datagram(version, 1, 7).data(256, {rec_reverse("10.0.0.3", "1.1.1.1", 300)}).done(), addr("127.0.0.1"));
    // A third exporter never sent template 256.
    r.read(export_datagram(version, 1).data(256, {rec_forward("10.0.0.4", "9.9.9.9", 400)}).done(), addr("127.0.0.3"));
    EXPECT_EQ(r.sink.lines(), (std::vector<std::string>{"10.0.0.1\t8.8.8.8\t6\t0\t0\t100\t0\t0",
                                                       "10.0.0.2\t8.8.4.4\t17\t0\t0\t200\t0\t0",
                                                       "10.0.0.3\t1.1.1.1\t17\t0\t0\t300\t0\t0"}));
    EXPECT_EQ(r.stats.sets_without_template, 1u);
  }
}

TEST(template_formats, ANewDefinitionReplacesTheTemplateAndTheSameOneRefreshesIt) {
  for (uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    reader r;
    r.read(export_datagram(version).templates(256, ipv4_fields(4)).done());
    r.read(export_datagram(version).templates(256, ipv4_fields(4)).done());
    r.read(export_datagram(version)
               .templates(256, ipv4_fields(8))
               .data(256, {ipv4_record("10.0.0.1", "8.8.8.8", 1, 2, 6, 5, 5000000000u, 8)})
               .done());
    EXPECT_EQ(r.store->counts().added, 1u);
    EXPECT_EQ(r.store->counts().refreshed, 1u);
    EXPECT_EQ(r.store->counts().replaced, 1u);
    ASSERT_EQ(r.sink.records.size(), 1u);
    EXPECT_EQ(r.sink.records[0].octets, 5000000000u);
  }
}

TEST(template_formats, DataBeforeItsTemplateIsCountedAndDropped) {
  for (uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    reader r;
    const bytes early = export_datagram(version, 0)
                            .data(256, {ipv4_record("10.0.0.1", "8.8.8.8", 1, 2, 6, 5, 100),
                                        ipv4_record("10.0.0.2", "8.8.8.8", 1, 2, 6, 5, 200)})
                            .done();
    const export_header h = r.read(early);
    EXPECT_TRUE(h.readable);
    EXPECT_FALSE(h.all_sets_known);
    EXPECT_EQ(r.stats.sets_without_template, 1u);
    EXPECT_TRUE(r.sink.records.empty());
    // The template comes late: what came before it stays dropped, what
    // follows it is read.
    r.read(export_datagram(version, version == 9 ? 1 : 2)
               .templates(256, ipv4_fields())
               .data(256, {ipv4_record("10.0.0.3", "8.8.8.8", 1, 2, 6, 5, 300)})
               .done());
    EXPECT_EQ(r.sink.lines(), std::vector<std::string>{"10.0.0.3\t8.8.8.8\t6\t1\t2\t300\t1\t5"});
    // The uncounted set costs no false loss.
    EXPECT_EQ(r.sequences->lost(), 0u);
  }
}

TEST(template_formats, OptionsAreReadAndTheirDataSkipped) {
  for (uint16_t version : {9, 10}) {
    SCOPED_TRACE(version);
    reader r;
    // Scope: the interface (v9) or metering process (IPFIX); then the
    // sampling interval, and in IPFIX the packet space after it.
    const std::vector<field> scope = {{static_cast<uint16_t>(version == 9 ? 2 : 143), 4}};
    const std::vector<field> options = version == 9 ? std::vector<field>{{34, 4}, {35, 1}}
                                                    : std::vector<field>{{305, 4}, {306, 4}};
    bytes record = number(1, 4);
    for (const bytes& p : {number(100, 4), number(version == 9 ? 1 : 900, version == 9 ? 1 : 4)})
      record.insert(record.end(), p.begin(), p.end());
    r.read(export_datagram(version).options(257, scope, options).data(257, {record, record}, 3).done());
    EXPECT_EQ(r.stats.options_records, 2u);
    EXPECT_TRUE(r.sink.records.empty());
    ASSERT_EQ(r.sink.samplings.size(), 2u);
    EXPECT_EQ(r.sink.samplings[0], (std::pair<uint64_t, uint64_t>{100, version == 9 ? 0u : 900u}));
  }
}

TEST(template_formats, IpfixWithdrawsOneTemplateOrAllOfADomain) {
  reader r;
  const bytes flow = ipv4_record("10.0.0.1", "8.8.8.8", 1, 2, 6, 5, 100);
  r.read(export_datagram(10).templates(256, ipv4_fields()).templates(257, ipv4_fields()).done());
  r.read(export_datagram(10, 0, 9).templates(256, ipv4_fields()).done());
  r.read(export_datagram(10).options(258, {{143, 4}}, {{305, 4}}).done());
  EXPECT_EQ(r.store->size(), 4u);
  r.read(export_datagram(10).withdraw(256).done());
  EXPECT_EQ(r.store->size(), 3u);
  r.read(export_datagram(10).data(256, {flow}).data(257, {flow}).done());
  EXPECT_EQ(r.stats.sets_without_template, 1u);
  EXPECT_EQ(r.sink.records.size(), 1u);
  // Withdrawing all (template id 2) leaves the options and the other domain.
  r.read(export_datagram(10).withdraw(2).done());
  EXPECT_EQ(r.store->size(), 2u);
  r.read(export_datagram(10).withdraw(3, true).done());
  EXPECT_EQ(r.store->size(), 1u);
  r.read(export_datagram(10, 0, 9).data(256, {flow}).done());
  EXPECT_EQ(r.sink.records.size(), 2u);
  EXPECT_EQ(r.store->counts().withdrawn, 3u);
}

TEST(template_formats, IpfixVariableLengthAndEnterpriseFieldsAreReadPast) {
  // interfaceName (82) of variable length between the addresses and the
  // bytes, an enterprise field of four bytes after them.
  const std::vector<field> fields = {{8, 4}, {82, VARIABLE_LENGTH}, {12, 4}, {1, 8}, {1, 4, 29305}, {7, 2}};
  auto record = [](const std::string& name, uint64_t octets) {
    bytes b = v4("10.0.0.1");
    for (const bytes& p : {nf_test::variable(name), v4("8.8.8.8"), number(octets, 8), number(0xFFFFFFFF, 4), number(443, 2)})
      b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct {
    const char* name;
    std::string value;
  } cases[] = {{"empty", ""}, {"short", "eth0"}, {"254 bytes", std::string(254, 'x')}, {"three-byte length", std::string(300, 'y')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader r;
    r.read(export_datagram(10).templates(256, fields).data(256, {record(c.value, 7), record(c.value, 9)}).done());
    EXPECT_EQ(r.sink.lines(), (std::vector<std::string>{"10.0.0.1\t8.8.8.8\t0\t443\t0\t7\t0\t0",
                                                       "10.0.0.1\t8.8.8.8\t0\t443\t0\t9\t0\t0"}));
    EXPECT_EQ(r.stats.malformed, 0u);
  }
  // A length that runs past the set: the record is not read, and counted.
  reader r;
  bytes cut = record("eth0", 7);
  cut[4] = 200;
  r.read(export_datagram(10).templates(256, fields).data(256, {cut}).done());
  EXPECT_TRUE(r.sink.records.empty());
  EXPECT_EQ(r.stats.malformed, 1u);
}

TEST(template_formats, RecordsWithoutAddressesOrBytesAreCountedAndSkipped) {
  struct {
    const char* name;
    std::vector<field> fields;
    bytes record;
  } cases[] = {
      {"no bytes", {{8, 4}, {12, 4}}, bytes{10, 0, 0, 1, 8, 8, 8, 8}},
      {"no destination", {{8, 4}, {1, 4}}, bytes{10, 0, 0, 1, 0, 0, 0, 9}},
      {"addresses of two families", {{8, 4}, {28, 16}, {1, 4}}, [] {
         bytes b = v4("10.0.0.1");
         bytes a = nf_test::v6("2001:db8::1");
         b.insert(b.end(), a.begin(), a.end());
         for (unsigned char x : number(9, 4)) b.push_back(x);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader r;
    r.read(one_flow(9, 256, c.fields, c.record));
    EXPECT_TRUE(r.sink.records.empty());
    EXPECT_EQ(r.stats.incomplete_records, 1u);
  }
}

// A template with the address fields of both families, as Cisco's MPLS
// templates have, the unused family's left zero: each record is of the
// family whose addresses are set, in v9 and IPFIX, whatever the fields'
// order, read by plan or walked (a variable-length field). Both set: IPv4,
// counted; neither: counted, not handed on.
TEST(template_formats, BothFamiliesInOneTemplateGiveEachRecordItsOwn) {
  const std::vector<field> v4_first = {{8, 4}, {12, 4}, {27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1}, {1, 4}};
  const std::vector<field> v6_first = {{27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1}, {1, 4}, {8, 4}, {12, 4}};
  // interfaceName, of variable length: the record is walked, not planned.
  const std::vector<field> walked = {{8, 4}, {12, 4}, {27, 16}, {28, 16}, {7, 2}, {11, 2}, {4, 1}, {1, 4}, {82, 65535}};
  auto record = [](const std::vector<field>& fields, const char* src4, const char* dst4, const char* src6,
                   const char* dst6, uint64_t octets) {
    bytes r;
    for (const field& f : fields) {
      bytes part;
      switch (f.type) {
        case 8: part = v4(src4); break;
        case 12: part = v4(dst4); break;
        case 27: part = nf_test::v6(src6); break;
        case 28: part = nf_test::v6(dst6); break;
        case 7: part = number(40000, 2); break;
        case 11: part = number(443, 2); break;
        case 4: part = number(6, 1); break;
        case 1: part = number(octets, 4); break;
        case 82: part = nf_test::variable("eth0"); break;
      }
      r.insert(r.end(), part.begin(), part.end());
    }
    return r;
  };
  struct {
    const char* what;
    const char *src4, *dst4, *src6, *dst6;
    std::vector<std::string> lines;  // what the sink receives
    uint64_t both, neither;
  } cases[] = {
      {"IPv4 set, IPv6 zero", "10.0.0.1", "8.8.8.8", "::", "::", {"10.0.0.1	8.8.8.8	6	40000	443	100	0	0"}, 0, 0},
      {"IPv4 zero, IPv6 set", "0.0.0.0", "0.0.0.0", "2001:db8:1::5", "2001:4860::8888",
       {"2001:db8:1::5	2001:4860::8888	6	40000	443	100	0	0"}, 0, 0},
      {"IPv4 zero, only the IPv6 destination set", "0.0.0.0", "0.0.0.0", "::", "2001:db8:1::5",
       {"::	2001:db8:1::5	6	40000	443	100	0	0"}, 0, 0},
      {"only the IPv4 source set", "10.0.0.1", "0.0.0.0", "::", "::", {"10.0.0.1	0.0.0.0	6	40000	443	100	0	0"},
       0, 0},
      {"both set: read as IPv4, counted", "10.0.0.1", "8.8.8.8", "2001:db8:1::5", "2001:4860::8888",
       {"10.0.0.1	8.8.8.8	6	40000	443	100	0	0"}, 1, 0},
      {"neither set: counted, not handed on", "0.0.0.0", "0.0.0.0", "::", "::", {}, 0, 1},
  };
  for (const uint16_t version : {9, 10}) {
    for (const auto* fields : {&v4_first, &v6_first, &walked}) {
      if (fields == &walked && version == 9) continue;  // v9 has no variable-length fields
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << version << ", " << (*fields)[0].type << " first"
                                        << (fields == &walked ? ", walked" : "") << ": " << c.what);
        reader r;
        r.read(one_flow(version, 256, *fields, record(*fields, c.src4, c.dst4, c.src6, c.dst6, 100)));
        EXPECT_EQ(r.sink.lines(), c.lines);
        EXPECT_EQ(r.stats.both_families, c.both);
        EXPECT_EQ(r.stats.no_family, c.neither);
        EXPECT_EQ(r.stats.incomplete_records, 0u);
        EXPECT_EQ(r.stats.flow_records, c.lines.size());
      }
    }
  }
}

TEST(template_formats, UnreadableTemplatesAndSetsAreCountedNeverRead) {
  std::vector<field> too_many(flow_template::MAX_FIELDS + 1, field{1, 4});
  struct {
    const char* name;
    bytes datagram;
    uint64_t refused, malformed;
  } cases[] = {
      {"v9 template of too many fields", export_datagram(9).templates(256, too_many).done(), 1, 0},
      {"ipfix template of too many fields", export_datagram(10).templates(256, too_many).done(), 1, 0},
      {"v9 template id below 256", export_datagram(9).templates(255, ipv4_fields()).done(), 1, 0},
      {"ipfix template id below 256", export_datagram(10).templates(255, ipv4_fields()).done(), 0, 1},
      {"v9 fields of no bytes", export_datagram(9).templates(256, {{1, 0}, {8, 0}}).done(), 1, 0},
      {"v9 set of length 2", export_datagram(9).raw_set(0, {}).done(), 0, 0},
      {"ipfix options with no scope", export_datagram(10).options(256, {}, {{305, 4}}).done(), 0, 1},
      {"v9 options lengths not of whole fields", export_datagram(9).raw_set(1, {1, 0, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}).done(), 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "v9 set of length 2") {
      // Claims a set shorter than its own header.
      c.datagram[22] = 0;
      c.datagram[23] = 2;
      c.malformed = 1;
    }
    reader r;
    r.read(c.datagram);
    EXPECT_EQ(r.store->size(), 0u);
    EXPECT_EQ(r.stats.refused_templates, c.refused);
    EXPECT_EQ(r.stats.malformed, c.malformed);
  }
}

// A set that breaks ends the message in both versions: the data set after
// it is not read, and the header says that records went uncounted.
TEST(template_formats, BrokenSetEndsTheMessageInBothVersions) {
  const bytes flow = ipv4_record("10.0.0.1", "8.8.8.8", 1, 2, 6, 5, 100);
  struct {
    const char* name;
    bytes datagram;
  } cases[] = {
      {"v9 options lengths not of whole fields",
       export_datagram(9)
           .templates(256, ipv4_fields())
           .raw_set(1, {1, 1, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0})
           .data(256, {flow})
           .done()},
      {"ipfix options with no scope",
       export_datagram(10).templates(256, ipv4_fields()).options(257, {}, {{305, 4}}).data(256, {flow}).done()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader r;
    const export_header h = r.read(c.datagram);
    EXPECT_TRUE(h.readable);
    EXPECT_FALSE(h.all_sets_known);
    EXPECT_EQ(h.data_records, 0u);
    EXPECT_EQ(r.stats.malformed, 1u);
    EXPECT_TRUE(r.sink.records.empty());
    EXPECT_EQ(r.store->size(), 1u);  // the template before the broken set stays learnt
  }
}

TEST(template_formats, SequenceGapsPerExporterAndDomain) {
  reader r;
  const bytes flow = ipv4_record("10.0.0.1", "8.8.8.8", 1, 2, 6, 5, 100);
  // v9 numbers export packets: 1, 2, then 5 (two lost), source 3 apart.
  r.read(export_datagram(9, 1).templates(256, ipv4_fields()).data(256, {flow, flow}).done());
  r.read(export_datagram(9, 2).data(256, {flow}).done());
  r.read(export_datagram(9, 1, 3).templates(256, ipv4_fields()).data(256, {flow}).done());
  r.read(export_datagram(9, 5).data(256, {flow}).done());
  // IPFIX numbers data records: 0 (two records), 2 (one), then 10: seven lost.
  r.read(export_datagram(10, 0).templates(256, ipv4_fields()).data(256, {flow, flow}).done());
  r.read(export_datagram(10, 2).data(256, {flow}).done());
  r.read(export_datagram(10, 10).data(256, {flow}).done());
  const std::string log = test_support::debug_output(DBG_STATS, [&] { r.sequences->log_stats(); });
  EXPECT_NE(log.find("[STATS] exporter 127.0.0.1 v9 source 0: records:4 lost packets:2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[STATS] exporter 127.0.0.1 v9 source 3: records:1 lost packets:0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[STATS] exporter 127.0.0.1 ipfix domain 0: records:4 lost:7\n"), std::string::npos) << log;
}

TEST(template_store, BoundedInNumberAndTime) {
  auto store = std::make_unique<template_store>();
  flow_template t;
  t.field_count = 1;
  t.fields[0] = {1, 4};
  t.measure();
  // Seven exporters of 512 templates each, then an eighth that the shares
  // hold to 4096 / 9: the store is nearly full, and fills with a ninth.
  constexpr uint32_t PER_EXPORTER = template_store::MOST_PER_EXPORTER;
  auto key = [](uint32_t n) {
    return template_key{.exporter = htonl(0x0A000001u + n / PER_EXPORTER), .domain = n % 3,
                        .id = static_cast<uint16_t>(256 + n % PER_EXPORTER), .version = 9};
  };
  for (uint32_t n = 0; n < 7 * PER_EXPORTER; ++n) {
    t.key = key(n);
    ASSERT_EQ(store->learn(t, 100 + n / 100), template_store::learned::added) << n;
  }
  const size_t eighth_share = template_store::CAPACITY / 9;
  for (uint32_t n = 7 * PER_EXPORTER; n < 8 * PER_EXPORTER; ++n) {
    t.key = key(n);
    const auto want = n - 7 * PER_EXPORTER < eighth_share ? template_store::learned::added : template_store::learned::refused;
    ASSERT_EQ(store->learn(t, 150), want) << n;
  }
  EXPECT_EQ(store->counts().refused_share, PER_EXPORTER - eighth_share);
  EXPECT_EQ(store->size(), 7 * PER_EXPORTER + eighth_share);
  // The ninth fills the store; past that the largest holders give up their
  // oldest templates, one at a time, and nothing is refused.
  const size_t ninth = 100;
  for (uint32_t n = 8 * PER_EXPORTER; n < 8 * PER_EXPORTER + ninth; ++n) {
    t.key = key(n);
    ASSERT_EQ(store->learn(t, 160), template_store::learned::added) << n;
  }
  EXPECT_EQ(store->size(), template_store::CAPACITY);
  const size_t given_up = 7 * PER_EXPORTER + eighth_share + ninth - template_store::CAPACITY;
  EXPECT_EQ(store->counts().given_up, given_up);
  EXPECT_EQ(store->counts().refused, 0u);
  const uint32_t learned_end = 8 * PER_EXPORTER + ninth;
  std::vector<bool> kept(learned_end);
  for (uint32_t n = 0; n < learned_end; ++n) kept[n] = store->find(key(n), 200) != nullptr;
  size_t missing = 0;
  for (uint32_t e = 0; e < 7; ++e) {
    // What an exporter gave up is its oldest: a run from its first template.
    uint32_t n = e * PER_EXPORTER;
    while (n < (e + 1) * PER_EXPORTER && !kept[n]) ++n;
    missing += n - e * PER_EXPORTER;
    for (; n < (e + 1) * PER_EXPORTER; ++n) ASSERT_TRUE(kept[n]) << n;
  }
  EXPECT_EQ(missing, given_up);
  EXPECT_EQ(store->held_by(key(8 * PER_EXPORTER).exporter), ninth);
  // Past their lifetime the oldest make room for a new one: those of the
  // first exporter's first second that it still held.
  const time_t later = 100 + template_store::LIFETIME + 1;
  const size_t first_second = static_cast<size_t>(std::count(kept.begin(), kept.begin() + 100, true));
  t.key = key(9 * PER_EXPORTER);
  EXPECT_EQ(store->learn(t, later), template_store::learned::added);
  EXPECT_EQ(store->counts().expired, first_second);
  EXPECT_EQ(store->find(key(99), later), nullptr);
  EXPECT_NE(store->find(key(100), later), nullptr);
  // A template not sent again is forgotten when it is looked for.
  EXPECT_EQ(store->find(key(200), 103 + template_store::LIFETIME), nullptr);
  EXPECT_EQ(store->counts().expired, first_second + 1);
  // Removal keeps every other template findable.
  for (uint32_t n = 300; n < learned_end; n += 2) {
    if (kept[n]) {
      ASSERT_TRUE(store->withdraw(key(n))) << n;
    }
  }
  for (uint32_t n = 301; n < learned_end; n += 2) {
    if (kept[n]) {
      ASSERT_NE(store->find(key(n), later), nullptr) << n;
    }
  }
  const size_t left = store->size();
  EXPECT_EQ(store->expire(later + template_store::LIFETIME + 1), left);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(store->exporters(), 0u);
}

}  // namespace
