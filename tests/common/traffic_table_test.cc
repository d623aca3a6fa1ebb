#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/base/large_memory.h"
#include "common/table/record_pool.h"
#include "common/table/traffic_table.h"

// Allocation accounting for this test program: counts allocations while
// `counting` is set, and fails the allocation numbered `fail_at` (1 = the
// next one), so the table's out-of-memory paths can be driven.
namespace {
bool counting = false;
long allocations = 0;
long fail_at = 0;

// Besides, while nonzero, every allocation of at least this many bytes fails
// (the index's slots, never a record).
size_t fail_from_size = 0;

bool next_allocation_fails(size_t n) {
  if (fail_from_size != 0 && n >= fail_from_size) return true;
  if (!counting) return false;
  ++allocations;
  return fail_at != 0 && allocations == fail_at;
}
// The table's large memory (the record pool's chunks, the index's slots)
// is accounted the same way, but a chunk of the pool is refused only by
// number: fail_from_size is for the index's slots.
bool next_large_allocation_fails(size_t n) {
  if (n == record_pool::CHUNK_BYTES) {
    if (!counting) return false;
    ++allocations;
    return fail_at != 0 && allocations == fail_at;
  }
  return next_allocation_fails(n);
}
const bool large_memory_accounted = (large_alloc_refuses() = next_large_allocation_fails, true);
}  // namespace

void* operator new(size_t n) {
  if (next_allocation_fails(n)) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (next_allocation_fails(n)) return nullptr;
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

uint32_t addr(const char* dotted) { return inet_addr(dotted); }

uint32_t chain_length(const record_table& table, unsigned bucket) {
  uint32_t n = 0;
  for (ipdata* r = table.plist[bucket]; r != nullptr; r = r->next) ++n;
  return n;
}

class TrafficTable : public ::testing::Test {
 protected:
  void SetUp() override {
    table.reset();
    stats = {};
    configuration = std::make_unique<config>();
    table.follow(*configuration);
    table.now = 1000;
  }
  void TearDown() override {
    for (traffic_table* chains : {&table.plist, &table.olist})
      for (ipdata*& head : *chains)
        while (head != nullptr) {
          ipdata* r = head;
          head = r->next;
          free_record(r);
        }
    table.reset();
    configuration.reset();
    counting = false;
    fail_at = 0;
    fail_from_size = 0;
  }

  void reg(const char* src, const char* dst, uint8_t proto = 6, const char* dev = "eth0",
           uint32_t size = 100, short dir = 1, uint16_t sport = 1000, uint16_t dport = 80) {
    table.register_packet(addr(src), addr(dst), proto, sport, dport, size, device_of(dev), nullptr, dir);
  }

  ipdata* head_of(const char* a, const char* b) { return table.plist[bucket_index(addr(a), addr(b))]; }

  // The "disable" bits of the record in force, as a reread puts them in
  // force: the table follows the record.
  void set_disabled(int bits) {
    configuration->disabled = bits;
    table.follow(*configuration);
  }

  config_ptr configuration;
  record_table table;
  statistics& stats = table.stats;
};

TEST(BucketIndex, IgnoresTheLastTwoOctets) {
  struct {
    const char* a;
    const char* b;
    unsigned bucket;
  } cases[] = {
      {"10.0.0.5", "192.168.1.1", 2250},
      {"10.1.2.3", "192.168.7.9", 2506},
      {"10.1.200.3", "192.168.77.9", 2506},
      {"10.17.0.1", "8.8.8.8", 2 + 256 * 9},  // upper nibble of the second octet plays no part
      {"10.1.0.1", "8.8.8.8", 2 + 256 * 9},
      {"1.1.1.1", "1.1.1.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(bucket_index(addr(c.a), addr(c.b)), c.bucket);
    EXPECT_EQ(bucket_index(addr(c.b), addr(c.a)), c.bucket);
  }
}

TEST(MatchRule, FieldsAndDisableBits) {
  ipdata r;
  r.src = addr("10.0.0.1");
  r.dst = addr("8.8.8.8");
  r.proto = 6;
  r.set_device_name("eth0");
  struct {
    const char* src;
    const char* dst;
    uint8_t proto;
    const char* dev;
    int disabled;
    bool match;
  } cases[] = {
      {"10.0.0.1", "8.8.8.8", 6, "eth0", 0, true},
      {"8.8.8.8", "10.0.0.1", 6, "eth0", 0, true},     // reverse orientation
      {"10.0.0.1", "8.8.8.8", 17, "eth0", 0, false},
      {"10.0.0.1", "8.8.8.8", 17, "eth0", 0x4, true},
      {"10.0.0.1", "8.8.8.8", 6, "eth1", 0, false},    // the device always counts
      {"10.0.0.1", "8.8.8.8", 6, "ETH0", 0x2C, false},
      {"10.0.0.1", "8.8.8.8", 6, "eth0", 0x1FD0, true}, // other bits play no part
      {"10.0.0.9", "8.8.8.8", 6, "eth0", 0, false},
      {"10.0.0.9", "8.8.8.8", 6, "eth0", 0x8, true},   // record's src not compared
      {"8.8.8.8", "10.0.0.9", 6, "eth0", 0x8, true},   // reverse: packet src = record dst
      {"10.0.0.9", "8.8.4.4", 6, "eth0", 0x8, false},
      {"10.0.0.1", "8.8.4.4", 6, "eth0", 0x20, true},  // record's dst not compared
      {"8.8.4.4", "10.0.0.1", 6, "eth0", 0x20, true},
      {"10.0.0.9", "9.9.9.9", 17, "eth0", 0x2C, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " " + c.dst + " " + std::to_string(c.proto) + " " + c.dev +
                 " disabled " + std::to_string(c.disabled));
    EXPECT_EQ(record_matches(r, addr(c.src), addr(c.dst), c.proto, device_of(c.dev), c.disabled), c.match);
  }
}

TEST_F(TrafficTable, BothDirectionsShareOneRecord) {
  reg("10.0.0.1", "8.8.8.8", 6, "eth0", 100, 1, 1000, 80);
  table.now = 1005;
  reg("8.8.8.8", "10.0.0.1", 6, "eth0", 40, 0, 80, 1000);
  reg("10.0.0.1", "8.8.8.8", 6, "eth0", 7, 1, 2000, 443);  // other ports, same record
  ASSERT_EQ(table.plistsize, 1u);
  ipdata* r = head_of("10.0.0.1", "8.8.8.8");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->src, addr("10.0.0.1"));
  EXPECT_EQ(r->dst, addr("8.8.8.8"));
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->bytesout, 107u);
  EXPECT_EQ(r->bytes, 40u);
  EXPECT_EQ(r->srcport, 1000);
  EXPECT_EQ(r->dstport, 80);
  EXPECT_EQ(r->from, 1000);
  EXPECT_EQ(r->when, 1005);
  EXPECT_EQ(r->user(), nullptr);
  EXPECT_EQ(r->device_name(), "eth0");
}

TEST_F(TrafficTable, RecordsApartAndDisableBits) {
  struct packet {
    const char* src;
    const char* dst;
    uint8_t proto;
    const char* dev;
  };
  struct {
    const char* what;
    int disabled;
    std::vector<packet> packets;
    uint32_t records;
  } cases[] = {
      {"two devices", 0, {{"10.0.0.1", "8.8.8.8", 6, "eth0"}, {"10.0.0.1", "8.8.8.8", 6, "eth1"}}, 2},
      {"tcp and udp", 0, {{"10.0.0.1", "8.8.8.8", 6, "eth0"}, {"10.0.0.1", "8.8.8.8", 17, "eth0"}}, 2},
      {"tcp and udp, protocol off", 0x4,
       {{"10.0.0.1", "8.8.8.8", 6, "eth0"}, {"10.0.0.1", "8.8.8.8", 17, "eth0"}}, 1},
      {"shared bucket 2506", 0,
       {{"10.1.2.3", "192.168.7.9", 6, "eth0"}, {"10.1.200.3", "192.168.77.9", 6, "eth0"}}, 2},
      {"src off, same bucket", 0x8,
       {{"10.0.0.1", "8.8.8.8", 6, "eth0"}, {"10.0.7.7", "8.8.8.8", 6, "eth0"}}, 1},
      {"src off, other bucket", 0x8,
       {{"10.0.0.1", "8.8.8.8", 6, "eth0"}, {"11.0.0.1", "8.8.8.8", 6, "eth0"}}, 2},
      {"ports and other bits play no part", 0x1FD0,
       {{"10.0.0.1", "8.8.8.8", 6, "eth0"}, {"8.8.8.8", "10.0.0.1", 6, "eth0"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    set_disabled(c.disabled);
    for (const packet& p : c.packets) reg(p.src, p.dst, p.proto, p.dev);
    EXPECT_EQ(table.plistsize, c.records);
  }
  // With the protocol off the record keeps its first packet's protocol.
  TearDown();
  SetUp();
  set_disabled(0x4);
  reg("10.0.0.1", "8.8.8.8", 17);
  reg("8.8.8.8", "10.0.0.1", 6);
  ASSERT_EQ(table.plistsize, 1u);
  EXPECT_EQ(head_of("10.0.0.1", "8.8.8.8")->proto, 17);
  EXPECT_EQ(head_of("10.0.0.1", "8.8.8.8")->count, 2u);
}

TEST_F(TrafficTable, NewRecordsGoToTheHeadAndCountersCountTheWalk) {
  // Three records in bucket 2506, newest first.
  reg("10.1.2.3", "192.168.7.9");
  reg("10.1.200.3", "192.168.77.9");
  reg("10.1.9.9", "192.168.0.1");
  unsigned b = bucket_index(addr("10.1.2.3"), addr("192.168.7.9"));
  ASSERT_EQ(chain_length(table, b), 3u);
  EXPECT_EQ(table.plist[b]->src, addr("10.1.9.9"));
  EXPECT_EQ(table.plist[b]->next->src, addr("10.1.200.3"));
  EXPECT_EQ(table.plist[b]->next->next->src, addr("10.1.2.3"));
  EXPECT_EQ(table.list_lookups, 3u);
  EXPECT_EQ(table.list_compares, 0u + 1u + 2u);  // chain lengths met by the three new records

  table.list_compares = 0;
  reg("192.168.7.9", "10.1.2.3", 6, "eth0", 1, 0);  // the tail: three compared
  EXPECT_EQ(table.list_compares, 3u);
  reg("10.1.9.9", "192.168.0.1");  // the head: one
  EXPECT_EQ(table.list_compares, 4u);
  reg("10.1.9.9", "192.168.0.1", 17);  // no match: the whole chain, then a new head
  EXPECT_EQ(table.list_compares, 7u);
  EXPECT_EQ(table.plist[b]->proto, 17);
  EXPECT_EQ(table.list_lookups, 6u);
}

// Two tables in one process, fed different traffic in turns: each keeps its
// own records, counts, clock and statistics, and a conversation that both
// see goes to each table's own record (the pick the last registration
// remembers is the table's, not the process's).
TEST_F(TrafficTable, TwoTablesSideBySideShareNothing) {
  record_table other;
  other.now = 5000;
  const uint32_t device = device_of("eth0");
  auto into = [device](record_table& t, const char* src, const char* dst, uint32_t size) {
    t.register_packet(addr(src), addr(dst), 6, 1000, 80, size, device, nullptr, 1);
  };
  for (int round = 0; round < 3; ++round) {
    into(table, "10.0.0.1", "8.8.8.8", 100);
    into(other, "10.0.0.1", "8.8.8.8", 7);
    into(other, "10.1.0.2", "9.9.4.4", 1);  // a chain of its own
  }
  ASSERT_EQ(table.plistsize, 1u);
  ASSERT_EQ(other.plistsize, 2u);
  EXPECT_EQ(table.list_lookups, 3u);
  EXPECT_EQ(other.list_lookups, 6u);
  const unsigned b = bucket_index(addr("10.0.0.1"), addr("8.8.8.8"));
  const ipdata* mine = table.plist[b];
  const ipdata* theirs = other.plist[b];
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine->count, 3u);
  EXPECT_EQ(mine->bytesout, 300u);
  EXPECT_EQ(mine->when, 1000);
  EXPECT_EQ(theirs->count, 3u);
  EXPECT_EQ(theirs->bytesout, 21u);
  EXPECT_EQ(theirs->when, 5000);
  EXPECT_EQ(table.olist[b], nullptr);
  // Nor the memory of their records: each table's come from chunks of its own.
  if (TOLLMARK_RECORD_POOL) {
    const auto chunk = [](const ipdata* r) { return reinterpret_cast<uintptr_t>(r) / record_pool::CHUNK_BYTES; };
    EXPECT_NE(chunk(mine), chunk(theirs));
  }

  // A table without memory for a record counts the drop as its own.
  allocations = 0;
  fail_at = 1;
  other.pool.start_chunk();  // the record's slot is the first allocation
  counting = true;
  into(other, "10.0.0.3", "9.9.9.9", 1);
  counting = false;
  fail_at = 0;
  EXPECT_EQ(other.plistsize, 2u);
  EXPECT_EQ(other.stats.dropped, 1u);
  EXPECT_EQ(table.stats.dropped, 0u);

  // Emptying one leaves the other's chains alone.
  for (ipdata*& head : other.plist)
    while (head != nullptr) {
      ipdata* r = head;
      head = r->next;
      free_record(r);
    }
  other.reset();
  EXPECT_EQ(table.plist[b], mine);
  into(table, "10.0.0.1", "8.8.8.8", 100);
  EXPECT_EQ(table.plistsize, 1u);
  EXPECT_EQ(mine->count, 4u);
}

// A record taken out of its table and freed after the table is gone (a
// batch left to the process's exit) still goes back to a pool, and the
// tables after it go on.
TEST_F(TrafficTable, ARecordFreedAfterItsTableStillGoesBack) {
  ipdata* outliving = nullptr;
  {
    record_table gone;
    gone.register_packet(addr("10.0.0.1"), addr("8.8.8.8"), 6, 1000, 80, 100, device_of("eth0"), nullptr, 1);
    const unsigned b = bucket_index(addr("10.0.0.1"), addr("8.8.8.8"));
    outliving = gone.plist[b];
    ASSERT_NE(outliving, nullptr);
    gone.plist[b] = nullptr;
    gone.plistsize = 0;
  }
  EXPECT_EQ(outliving->count, 1u);
  free_record(outliving);
  reg("10.0.0.1", "8.8.8.8");
  EXPECT_EQ(head_of("10.0.0.1", "8.8.8.8")->count, 1u);
}

// After "disable" changed at run time two records can match one packet; the
// one nearer the head takes it.
TEST_F(TrafficTable, NearerTheHeadWinsAfterDisableChanged) {
  reg("10.0.0.1", "8.8.8.8", 6);
  reg("10.0.0.1", "8.8.8.8", 17);
  ipdata* udp = head_of("10.0.0.1", "8.8.8.8");
  ipdata* tcp = udp->next;
  ASSERT_EQ(udp->proto, 17);
  set_disabled(0x4);
  reg("8.8.8.8", "10.0.0.1", 1);
  EXPECT_EQ(udp->count, 2u);
  EXPECT_EQ(tcp->count, 1u);
  set_disabled(0);
  reg("8.8.8.8", "10.0.0.1", 6);
  EXPECT_EQ(tcp->count, 2u);
  EXPECT_EQ(table.plistsize, 2u);
}

TEST_F(TrafficTable, UserIsCopiedWhenGiven) {
  std::string user = "alice";
  table.register_packet(addr("10.0.0.1"), addr("8.8.8.8"), 6, 1, 2, 10, device_of("eth0"), user.c_str(), 1);
  user = "changed";
  ipdata* r = head_of("10.0.0.1", "8.8.8.8");
  ASSERT_NE(r->user(), nullptr);
  EXPECT_EQ(*r->user(), "alice");
}

TEST_F(TrafficTable, SumsAndCountGoPast32BitsWithoutWrapping) {
  // 66,000 frames of the largest IPv4 total length one way, and flow
  // records of the largest 32-bit octet count (above INT_MAX) the other.
  for (int i = 0; i < 66000; ++i) reg("192.0.2.1", "10.0.0.5", 6, "eth0", 65535, 0);
  for (int i = 0; i < 3; ++i) reg("10.0.0.5", "192.0.2.1", 6, "eth0", 4294967295u, 1);
  ipdata* r = head_of("10.0.0.5", "192.0.2.1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->next, nullptr);
  EXPECT_EQ(r->bytes, 4325310000u);
  EXPECT_EQ(r->bytesout, 12884901885u);
  EXPECT_EQ(r->count, 66003u);
  // And a count past 32 bits goes on from there.
  r->count = 4294967295u;
  reg("10.0.0.5", "192.0.2.1", 6, "eth0", 1, 1);
  EXPECT_EQ(r->count, 4294967296u);
}

TEST(RecordLayout, ARecordIsOneCacheLine) {
  // Records lie in 64-byte aligned pool slots of their own size.
  EXPECT_EQ(sizeof(ipdata), 64u);
  EXPECT_EQ(record_pool::SLOT, 64u);
  // A record made without a device names none, whatever was named first.
  device_of("eth9");
  EXPECT_EQ(ipdata{}.device_name(), "");
  EXPECT_EQ(device_of(""), 0u);
}

TEST_F(TrafficTable, ExistingRecordAllocatesNothing) {
  // Enough records in one bucket that the index has grown past its first size.
  const uint32_t remote = addr("8.8.8.8");
  auto local = [](int i) { return htonl(0x0A010000u | static_cast<uint32_t>(i)); };
  for (int i = 0; i < 3000; ++i) table.register_packet(local(i), remote, 6, 1000, 80, 60, device_of("eth0"), nullptr, 1);
  allocations = 0;
  counting = true;
  for (int i = 0; i < 3000; i += 7) table.register_packet(remote, local(i), 6, 80, 1000, 60, device_of("eth0"), nullptr, 0);
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(table.plistsize, 3000u);
}

// Out of memory for the record or for either of its strings: the packet is
// lost and counted, and the table stays as it was.
TEST_F(TrafficTable, NoMemoryDropsThePacket) {
  reg("10.0.0.1", "8.8.8.8");
  const uint32_t device = device_of("eth1");
  // Every allocation a new record with a user name makes (its chunk of the
  // pool, the name, its chunk of extensions) fails in turn, until the
  // record is made.
  uint64_t drops = 0;
  for (long n = 1; n <= 10 && table.plistsize == 1; ++n) {
    SCOPED_TRACE(n);
    allocations = 0;
    fail_at = n;
    table.pool.start_chunk();  // the record takes a new chunk, the first allocation
    record_extensions_start_chunk();
    counting = true;
    table.register_packet(addr("10.0.0.2"), addr("8.8.8.8"), 6, 1, 2, 10, device, "a-user-name-longer-than-any-short-string",
                    1);
    counting = false;
    fail_at = 0;
    EXPECT_EQ(table.lck, 0);
    if (table.plistsize == 1) {
      EXPECT_EQ(stats.dropped, ++drops);
      EXPECT_EQ(head_of("10.0.0.1", "8.8.8.8")->next, nullptr);
    }
  }
  EXPECT_GE(drops, 3u);
  ASSERT_EQ(table.plistsize, 2u) << "a later packet tries again";
  ASSERT_NE(head_of("10.0.0.2", "8.8.8.8")->user(), nullptr);
  EXPECT_EQ(*head_of("10.0.0.2", "8.8.8.8")->user(), "a-user-name-longer-than-any-short-string");
}

// The match rule as a walk from the head of the chain, written out again
// independently of the table's code: the record it returns is the one that
// must take the packet, and its count is what list_compares must add.
struct walk_result {
  ipdata* record;
  uint32_t compared;
};

walk_result reference_walk(const record_table& table, uint32_t src, uint32_t dst, uint8_t proto, const std::string& dev,
                           int disabled) {
  walk_result result{nullptr, 0};
  for (ipdata* r = table.plist[(src ^ dst) & 0xFFF]; r != nullptr; r = r->next) {
    ++result.compared;
    if (r->ipv6) continue;
    bool proto_ok = (disabled & 0x4) || r->proto == proto;
    bool fwd = ((disabled & 0x8) || r->src == src) && ((disabled & 0x20) || r->dst == dst);
    bool rev = ((disabled & 0x8) || r->src == dst) && ((disabled & 0x20) || r->dst == src);
    if (proto_ok && (fwd || rev) && r->device_name() == dev) {
      result.record = r;
      return result;
    }
  }
  return result;
}

// The flush's split: records that leave go to olist, those that stay are
// relinked into plist in reverse order.
template <typename Leaves>
void split_and_free(record_table& table, Leaves leaves) {
  table.plistsize = 0;
  for (int i = 0; i < TABLE_BUCKETS; ++i) {
    ipdata* kept = nullptr;
    ipdata* r = table.plist[i];
    while (r != nullptr) {
      ipdata* next = r->next;
      if (leaves(r)) {
        r->next = table.olist[i];
        table.olist[i] = r;
      } else {
        r->next = kept;
        kept = r;
        ++table.plistsize;
      }
      r = next;
    }
    table.plist[i] = kept;
  }
}

void free_olist(record_table& table) {
  for (ipdata*& head : table.olist)
    while (head != nullptr) {
      ipdata* r = head;
      head = r->next;
      free_record(r);
    }
}

// Puts "disable" bits in force for a table outside the fixture, as a reread
// of a record with those bits (and the defaults otherwise) does.
void follow_disabled(record_table& table, int bits) {
  config with_bits;
  with_bits.disabled = bits;
  table.follow(with_bits);
}

// Random traffic against the reference walk: flushes, reindexes or none,
// changes of the bits. With repeat_percent, that share of the packets repeat
// one of the last few packets (either orientation), as bursts of one
// conversation do.
void agree_with_walk(record_table& table, uint32_t seed, int repeat_percent) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Locals of one /16 (many in one bucket with each remote), remotes of which
  // some share buckets with each other.
  std::vector<uint32_t> locals, remotes;
  for (int i = 0; i < 300; ++i)
    locals.push_back(htonl(0x0A010000u | static_cast<uint32_t>(pick(4) << 8 | pick(256))) |
                     (pick(2) ? htonl(0x00100000u) : 0));
  for (const char* r : {"8.8.8.8", "8.8.4.4", "192.168.7.9", "192.168.77.9", "10.1.0.7"})
    remotes.push_back(addr(r));
  const char* devices[] = {"eth0", "eth1"};
  const uint8_t protos[] = {6, 17, 1};
  const int bit_sets[] = {0, 0x4, 0x8, 0x20, 0x2C, 0x28, 0x0C, 0x24, 0x10 | 0x400};
  struct sent {
    uint32_t a, b;
    uint8_t proto;
    const char* dev;
  };
  std::vector<sent> recent;

  for (int step = 0; step < 40000; ++step) {
    if (step % 500 == 0) follow_disabled(table, bit_sets[pick(std::size(bit_sets))]);
    if (step % 2500 == 2499) {
      table.now += 100;
      // Some flushes find nothing idle: the chains only turn round.
      bool none_leave = pick(2);
      split_and_free(table, [&](ipdata*) { return !none_leave && pick(3) == 0; });
      if (pick(2)) table.reindex();  // either way the index must stay right
      free_olist(table);
    }
    uint32_t a, b;
    uint8_t proto;
    const char* dev;
    if (repeat_percent != 0 && !recent.empty() && pick(100) < repeat_percent) {
      const sent& again = recent[pick(recent.size())];
      a = again.a;
      b = again.b;
      proto = again.proto;
      dev = again.dev;
      if (pick(2)) std::swap(a, b);
    } else {
      a = locals[pick(locals.size())];
      b = pick(10) == 0 ? locals[pick(locals.size())] : remotes[pick(remotes.size())];
      if (pick(2)) std::swap(a, b);
      proto = protos[pick(3)];
      dev = devices[pick(10) == 0 ? 1 : 0];
    }
    if (repeat_percent != 0) {
      if (recent.size() == 3) recent.erase(recent.begin());
      recent.push_back({a, b, proto, dev});
    }
    short dir = static_cast<short>(pick(2));

    walk_result expected = reference_walk(table, a, b, proto, dev, table.disabled());
    uint32_t count_before = expected.record ? expected.record->count : 0;
    uint32_t size_before = table.plistsize, compares_before = table.list_compares;
    table.register_packet(a, b, proto, 1, 2, 10, device_of(dev), nullptr, dir);

    SCOPED_TRACE("step " + std::to_string(step) + " disabled " + std::to_string(table.disabled()));
    ASSERT_EQ(table.list_compares - compares_before, expected.compared);
    if (expected.record != nullptr) {
      ASSERT_EQ(expected.record->count, count_before + 1);
      ASSERT_EQ(table.plistsize, size_before);
    } else {
      ASSERT_EQ(table.plistsize, size_before + 1);
      ipdata* head = table.plist[bucket_index(a, b)];
      ASSERT_EQ(head->src, a);
      ASSERT_EQ(head->dst, b);
      ASSERT_EQ(head->count, 1u);
    }
  }
}

TEST_F(TrafficTable, IndexAgreesWithTheChainWalk) { agree_with_walk(table, 20240611, 0); }

TEST_F(TrafficTable, BurstsOfOneConversationAgreeWithTheChainWalk) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TearDown();
    SetUp();
    agree_with_walk(table, seed, 70);
    if (HasFatalFailure()) return;
  }
}

// With the source or the destination off, a packet also matches records of
// other conversations, and a record made in its chain after its last packet
// may come first in the walk: the repeated conversation goes there.
TEST_F(TrafficTable, RepeatedConversationMeetsANewerRecordOfItsChain) {
  struct packet {
    const char* src;
    const char* dst;
  };
  struct {
    int bits;
    packet first, repeated, newer;
  } cases[] = {
      // R (8.8.1.1 -> 10.1.0.1) takes the conversation by its destination,
      // then 10.1.0.2 -> 8.8.8.8 starts a record whose destination matches too.
      {0x8, {"8.8.1.1", "10.1.0.1"}, {"10.1.0.1", "8.8.8.8"}, {"10.1.0.2", "8.8.8.8"}},
      // Likewise by the source.
      {0x20, {"10.1.0.1", "8.8.1.1"}, {"10.1.0.1", "8.8.8.8"}, {"8.8.8.8", "10.1.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    TearDown();
    SetUp();
    set_disabled(c.bits);
    reg(c.first.src, c.first.dst);
    ipdata* first = head_of(c.first.src, c.first.dst);
    ASSERT_EQ(head_of(c.repeated.src, c.repeated.dst), first);  // one chain
    reg(c.repeated.src, c.repeated.dst);
    ASSERT_EQ(first->count, 2u);
    reg(c.newer.src, c.newer.dst);
    ASSERT_EQ(table.plistsize, 2u);
    ipdata* newer = head_of(c.newer.src, c.newer.dst);
    ASSERT_NE(newer, first);
    reg(c.repeated.src, c.repeated.dst);
    reg(c.repeated.dst, c.repeated.src);
    EXPECT_EQ(newer->count, 3u);
    EXPECT_EQ(first->count, 2u);
  }
}

// A /16 of subscribers talking to one remote host lands in one bucket; the
// registration still finds each one's record, under every setting of the
// bits that change the match.
TEST_F(TrafficTable, ManyRecordsInOneBucket) {
  const uint32_t remote = addr("8.8.8.8");
  auto local = [](int i) { return htonl(0x0A010000u | static_cast<uint32_t>(i)); };
  const int n = 20000;
  for (int i = 0; i < n; ++i) table.register_packet(local(i), remote, 6, 1, 2, 1, device_of("eth0"), nullptr, 1);
  unsigned b = bucket_index(local(0), remote);
  ASSERT_EQ(chain_length(table, b), static_cast<uint32_t>(n));

  for (int bits : {0, 0x4, 0x8, 0x20, 0x28}) {
    SCOPED_TRACE(bits);
    set_disabled(bits);
    for (int i : {0, 1, n / 2, n - 1}) {
      walk_result expected = reference_walk(table, remote, local(i), 6, "eth0", bits);
      ASSERT_NE(expected.record, nullptr);
      uint32_t before = expected.record->count, compares = table.list_compares;
      table.register_packet(remote, local(i), 6, 2, 1, 1, device_of("eth0"), nullptr, 0);
      EXPECT_EQ(expected.record->count, before + 1);
      EXPECT_EQ(table.list_compares - compares, expected.compared);
    }
  }
  EXPECT_EQ(table.plistsize, static_cast<uint32_t>(n));
}


// No memory for the index's slots, from the start or when it would grow: the
// registrations walk the chains and still pick the walk's record; a reindex
// with memory again brings the index back.
TEST_F(TrafficTable, IndexWithoutMemoryStillPicksTheWalksRecord) {
  const uint32_t remotes[] = {addr("8.8.8.8"), addr("8.8.4.4"), addr("1.1.1.1")};
  auto local = [](int i) { return htonl(0x0A010000u | static_cast<uint32_t>(i)); };
  for (int records_before : {0, 600, 3000}) {
    SCOPED_TRACE("records before the failures: " + std::to_string(records_before));
    TearDown();
    SetUp();
    int next_local = 0;
    auto add_new = [&](int n) {
      for (int i = 0; i < n; ++i, ++next_local)
        table.register_packet(local(next_local), remotes[next_local % 3], 6, 1, 2, 1, device_of("eth0"), nullptr, 1);
    };
    auto check_some = [&](const char* phase) {
      SCOPED_TRACE(phase);
      for (int i = 0; i < next_local; i += 97) {
        uint32_t remote = remotes[i % 3];
        walk_result expected = reference_walk(table, remote, local(i), 6, "eth0", configuration->disabled);
        ASSERT_NE(expected.record, nullptr);
        uint32_t before = expected.record->count, compares = table.list_compares, size = table.plistsize;
        table.register_packet(remote, local(i), 6, 2, 1, 1, device_of("eth0"), nullptr, 0);
        ASSERT_EQ(expected.record->count, before + 1);
        ASSERT_EQ(table.list_compares - compares, expected.compared);
        ASSERT_EQ(table.plistsize, size);
      }
    };
    add_new(records_before);
    fail_from_size = 4096;
    add_new(4000);  // past any growth
    check_some("without memory");
    set_disabled(0x8);  // a rebuild under other bits, still without memory
    check_some("without memory, source off");
    fail_from_size = 0;
    set_disabled(0);
    table.reindex();
    add_new(2000);
    check_some("memory again");
    EXPECT_EQ(table.plistsize, static_cast<uint32_t>(records_before + 6000));
    EXPECT_EQ(stats.dropped, 0u);
  }
}
}  // namespace

namespace {

ipv6_address v6(const char* text) {
  ipv6_address a;
  EXPECT_TRUE(parse_ipv6_address(text, a)) << text;
  return a;
}

traffic_key6 key6(const ipv6_address& src, const ipv6_address& dst, uint8_t proto = 6, uint64_t size = 100) {
  traffic_key6 k;
  k.src = src;
  k.dst = dst;
  k.proto = proto;
  k.srcport = 1000;
  k.dstport = 443;
  k.size = size;
  return k;
}

ipv6_address numbered(uint32_t i) {
  ipv6_address a = v6("2001:db8:1::");
  for (int k = 0; k < 4; ++k) a.bytes[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  return a;
}

// Two addresses of 2001:db8:1::/96 whose folds agree (a 32-bit digest of a
// few hundred thousand addresses has such pairs).
std::pair<ipv6_address, ipv6_address> fold_twins() {
  std::unordered_map<uint32_t, uint32_t> seen;
  for (uint32_t i = 0;; ++i) {
    auto [it, fresh] = seen.emplace(ipv6_fold(numbered(i)), i);
    if (!fresh) return {numbered(it->second), numbered(i)};
  }
}

walk_result reference_walk6(const record_table& table, const traffic_key6& k, const std::string& dev, int disabled) {
  walk_result result{nullptr, 0};
  for (ipdata* r = table.plist[(ipv6_fold(k.src) ^ ipv6_fold(k.dst)) & 0xFFF]; r != nullptr; r = r->next) {
    ++result.compared;
    if (!r->ipv6) continue;
    bool proto_ok = (disabled & 0x4) || r->proto == k.proto;
    bool fwd = ((disabled & 0x8) || r->src6() == k.src) && ((disabled & 0x20) || r->dst6() == k.dst);
    bool rev = ((disabled & 0x8) || r->src6() == k.dst) && ((disabled & 0x20) || r->dst6() == k.src);
    if (proto_ok && (fwd || rev) && r->device_name() == dev) {
      result.record = r;
      return result;
    }
  }
  return result;
}

}  // namespace

TEST_F(TrafficTable, Ipv6RecordsByHostPairProtocolAndDevice) {
  const ipv6_address a = v6("2001:db8::5"), b = v6("2001:4860::8888"), c = v6("2001:4860::8844");
  table.register_packet6(key6(a, b, 6, 1500), device_of("eth0"), nullptr, 1);
  table.register_packet6(key6(b, a, 6, 60), device_of("eth0"), nullptr, 0);
  table.register_packet6(key6(a, c, 6), device_of("eth0"), nullptr, 1);
  table.register_packet6(key6(a, b, 17), device_of("eth0"), nullptr, 1);
  table.register_packet6(key6(a, b, 6), device_of("eth1"), nullptr, 1);
  EXPECT_EQ(table.plistsize, 4u);
  const ipdata* r = table.plist[bucket_index(ipv6_fold(a), ipv6_fold(b))];
  while (r != nullptr && !(r->proto == 6 && r->device_name() == "eth0" && r->dst6() == b)) r = r->next;
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->ipv6);
  EXPECT_EQ(r->src6(), a);
  EXPECT_EQ(r->src, ipv6_fold(a));
  EXPECT_EQ(r->dst, ipv6_fold(b));
  EXPECT_EQ(r->bytesout, 1500u);
  EXPECT_EQ(r->bytes, 60u);
  EXPECT_EQ(r->count, 2u);
  EXPECT_EQ(r->srcport, 1000u);
  // A jumbogram's size goes in whole.
  table.register_packet6(key6(a, b, 6, 0x1'0000'0000ull), device_of("eth0"), nullptr, 1);
  EXPECT_EQ(r->bytesout, 1500u + 0x1'0000'0000ull);
}

// An IPv4 pair equal to an IPv6 pair's folds, in the same bucket, under
// every set of disable bits: neither family takes the other's packets, and
// two IPv6 pairs whose folds agree keep records of their own.
TEST_F(TrafficTable, FamiliesAndFoldTwinsKeepRecordsApart) {
  const auto [twin1, twin2] = fold_twins();
  ASSERT_FALSE(twin1 == twin2);
  ASSERT_EQ(ipv6_fold(twin1), ipv6_fold(twin2));
  const ipv6_address remote = v6("2001:4860::8888");
  for (int disabled : {0, 0x4}) {
    SCOPED_TRACE("disabled " + std::to_string(disabled));
    TearDown();
    SetUp();
    set_disabled(disabled);
    table.register_packet6(key6(twin1, remote), device_of("eth0"), nullptr, 1);
    table.register_packet6(key6(twin2, remote), device_of("eth0"), nullptr, 1);
    table.register_packet6(key6(remote, twin2), device_of("eth0"), nullptr, 0);
    table.register_packet(ipv6_fold(twin1), ipv6_fold(remote), 6, 1, 2, 40, device_of("eth0"), nullptr, 1);
    table.register_packet(ipv6_fold(twin1), ipv6_fold(remote), 6, 1, 2, 40, device_of("eth0"), nullptr, 1);
    ASSERT_EQ(table.plistsize, 3u);
    std::vector<const ipdata*> in_bucket;
    for (const ipdata* r = table.plist[bucket_index(ipv6_fold(twin1), ipv6_fold(remote))]; r; r = r->next) in_bucket.push_back(r);
    ASSERT_EQ(in_bucket.size(), 3u);
    EXPECT_FALSE(in_bucket[0]->ipv6);
    EXPECT_EQ(in_bucket[0]->count, 2u);
    EXPECT_TRUE(in_bucket[1]->ipv6);
    EXPECT_EQ(in_bucket[1]->src6(), twin2);
    EXPECT_EQ(in_bucket[1]->count, 2u);
    EXPECT_EQ(in_bucket[2]->src6(), twin1);
    EXPECT_EQ(in_bucket[2]->count, 1u);
  }
  // Everything off: one record a family and device.
  TearDown();
  SetUp();
  set_disabled(0x4 | 0x8 | 0x20);
  table.register_packet6(key6(twin1, remote), device_of("eth0"), nullptr, 1);
  table.register_packet(addr("10.0.0.1"), addr("8.8.8.8"), 6, 1, 2, 40, device_of("eth0"), nullptr, 1);
  table.register_packet6(key6(remote, twin2, 17), device_of("eth0"), nullptr, 0);
  table.register_packet(addr("10.0.0.2"), addr("9.9.9.9"), 1, 1, 2, 40, device_of("eth0"), nullptr, 1);
  size_t v4 = 0, v6_records = 0;
  for (const ipdata* head : table.plist)
    for (const ipdata* r = head; r; r = r->next) ++(r->ipv6 ? v6_records : v4);
  EXPECT_EQ(v4, 2u) << "the IPv4 pairs lie in other buckets";
  EXPECT_EQ(v6_records, 1u);
}

// Random IPv4 and IPv6 traffic, fold twins among it, against the reference
// walks: flushes, reindexes, changes of the bits.
TEST_F(TrafficTable, MixedFamiliesAgreeWithTheChainWalk) {
  std::mt19937 rng(20261224);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto [twin1, twin2] = fold_twins();
  std::vector<ipv6_address> locals6 = {twin1, twin2};
  for (uint32_t i = 0; i < 60; ++i) locals6.push_back(numbered(i * 7919));
  const std::vector<ipv6_address> remotes6 = {v6("2001:4860::8888"), v6("2a00:1450::1"), twin1};
  std::vector<uint32_t> locals4;
  for (const ipv6_address& a : locals6) locals4.push_back(ipv6_fold(a));  // the same buckets and keys
  const uint32_t remotes4[] = {ipv6_fold(remotes6[0]), addr("8.8.8.8")};
  const char* devices[] = {"eth0", "eth1"};
  const uint8_t protos[] = {6, 17, 58};
  const int bit_sets[] = {0, 0x4, 0x8, 0x20, 0x2C, 0x28, 0x0C, 0x24};
  for (int step = 0; step < 30000; ++step) {
    if (step % 500 == 0) set_disabled(bit_sets[pick(std::size(bit_sets))]);
    if (step % 2500 == 2499) {
      table.now += 100;
      split_and_free(table, [&](ipdata*) { return pick(3) == 0; });
      if (pick(2)) table.reindex();
      free_olist(table);
    }
    const char* dev = devices[pick(10) == 0 ? 1 : 0];
    const uint8_t proto = protos[pick(3)];
    const short dir = static_cast<short>(pick(2));
    SCOPED_TRACE("step " + std::to_string(step) + " disabled " + std::to_string(configuration->disabled));
    const uint32_t size_before = table.plistsize;
    const uint64_t compares_before = table.list_compares;
    if (pick(2)) {
      traffic_key6 k = key6(locals6[pick(locals6.size())], remotes6[pick(remotes6.size())], proto, 10);
      if (pick(2)) std::swap(k.src, k.dst);
      walk_result expected = reference_walk6(table, k, dev, configuration->disabled);
      const uint64_t count_before = expected.record ? expected.record->count : 0;
      table.register_packet6(k, device_of(dev), nullptr, dir);
      ASSERT_EQ(table.list_compares - compares_before, expected.compared);
      if (expected.record != nullptr) {
        ASSERT_EQ(expected.record->count, count_before + 1);
        ASSERT_EQ(table.plistsize, size_before);
      } else {
        ASSERT_EQ(table.plistsize, size_before + 1);
        ipdata* head = table.plist[bucket_index(ipv6_fold(k.src), ipv6_fold(k.dst))];
        ASSERT_TRUE(head->ipv6);
        ASSERT_EQ(head->src6(), k.src);
        ASSERT_EQ(head->dst6(), k.dst);
      }
    } else {
      uint32_t a = locals4[pick(locals4.size())], b = remotes4[pick(2)];
      if (pick(2)) std::swap(a, b);
      walk_result expected = reference_walk(table, a, b, proto, dev, configuration->disabled);
      const uint64_t count_before = expected.record ? expected.record->count : 0;
      table.register_packet(a, b, proto, 1, 2, 10, device_of(dev), nullptr, dir);
      ASSERT_EQ(table.list_compares - compares_before, expected.compared);
      if (expected.record != nullptr) {
        ASSERT_EQ(expected.record->count, count_before + 1);
        ASSERT_EQ(table.plistsize, size_before);
      } else {
        ASSERT_EQ(table.plistsize, size_before + 1);
        ASSERT_FALSE(table.plist[bucket_index(a, b)]->ipv6);
      }
    }
  }
}

TEST_F(TrafficTable, ExistingIpv6RecordAllocatesNothing) {
  const ipv6_address remote = v6("2001:4860::8888");
  for (uint32_t i = 0; i < 3000; ++i) table.register_packet6(key6(numbered(i), remote), device_of("eth0"), nullptr, 1);
  allocations = 0;
  counting = true;
  for (uint32_t i = 0; i < 3000; i += 7) table.register_packet6(key6(remote, numbered(i)), device_of("eth0"), nullptr, 0);
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(table.plistsize, 3000u);
}

// A new IPv6 record's addresses take no call of the allocator of their
// own: extensions come in chunks of 1,024, so as many records cost the
// chunk they fill and the growth of the list of chunks, not a call each.
TEST_F(TrafficTable, NewIpv6AddressesComeFromChunks) {
  std::vector<ipdata> records(1024);
  record_extensions_start_chunk();
  allocations = 0;
  counting = true;
  for (ipdata& r : records) ASSERT_TRUE(r.set_hosts6(v6("2001:db8::1"), v6("2001:4860::1")));
  counting = false;
  EXPECT_LE(allocations, 4);
}

// Out of memory for the record or for its addresses: the packet is lost
// and counted, the table stays as it was.
TEST_F(TrafficTable, NoMemoryForAnIpv6RecordDropsThePacket) {
  // Each allocation of a new record fails in turn (the record, its chunk of
  // the pool, its addresses, as the build makes them), until one is made:
  // with the pool the addresses come from a slot split before, without it
  // (AddressSanitizer) they are an allocation of their own.
  // A first record has the index built.
  table.register_packet6(key6(v6("2001:db8::2"), v6("2001:4860::2")), device_of("eth0"), nullptr, 1);
  ASSERT_EQ(table.plistsize, 1u);
  uint64_t drops = 0;
  for (int n = 1; n <= 4 && table.plistsize == 1; ++n) {
    SCOPED_TRACE(n);
    table.pool.start_chunk();
    record_extensions_start_chunk();
    allocations = 0;
    fail_at = n;
    counting = true;
    table.register_packet6(key6(v6("2001:db8::1"), v6("2001:4860::1")), device_of("eth0"), nullptr, 1);
    counting = false;
    fail_at = 0;
    EXPECT_EQ(table.lck, 0);
    if (table.plistsize == 1) {
      EXPECT_EQ(stats.dropped, ++drops);
    } else {
      const ipdata* r = table.plist[bucket_index(ipv6_fold(v6("2001:db8::1")), ipv6_fold(v6("2001:4860::1")))];
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->ipv6 && r->extras);
    }
  }
  EXPECT_GE(drops, TOLLMARK_RECORD_POOL ? 1u : 2u);
  EXPECT_EQ(table.plistsize, 2u);
}

// Records and their copies hold their device and user names; a sweep (at
// every flush) forgets only the names nothing holds, and gives their
// numbers to new names, so that ever new interface numbers or user names
// cannot grow the tables without bound.
TEST_F(TrafficTable, NamesNoRecordHoldsAreForgottenAtASweep) {
  device_names().sweep();
  user_names().sweep();
  const size_t devices = device_names().size(), users = user_names().size();
  const uint64_t generation = device_names().generation();
  constexpr int N = 1000;
  for (int i = 0; i < N; ++i) {
    const std::string name = std::to_string(i);
    table.register_packet(htonl(0x0A000000u | static_cast<uint32_t>(i)), addr("8.8.8.8"), 6, 1, 2, 10,
                    device_of("if" + name), ("user" + name).c_str(), 1);
  }
  ASSERT_EQ(table.plistsize, static_cast<uint32_t>(N));
  EXPECT_EQ(device_names().sweep() + user_names().sweep(), 0u) << "every name is held";
  EXPECT_EQ(device_names().size(), devices + N);
  EXPECT_EQ(user_names().size(), users + N);
  EXPECT_EQ(device_names().generation(), generation);

  const ipdata* seventh = table.plist[bucket_index(htonl(0x0A000007u), addr("8.8.8.8"))];
  while (seventh != nullptr && seventh->src != htonl(0x0A000007u)) seventh = seventh->next;
  ASSERT_NE(seventh, nullptr);
  const ipdata kept = *seventh;
  ASSERT_EQ(kept.device_name(), "if7");
  TearDown();
  SetUp();
  EXPECT_EQ(device_names().sweep(), static_cast<size_t>(N - 1));
  EXPECT_EQ(user_names().sweep(), static_cast<size_t>(N - 1));
  EXPECT_NE(device_names().generation(), generation) << "cached numbers must be asked for again";
  EXPECT_EQ(device_names().size(), devices + 1);
  EXPECT_EQ(kept.device_name(), "if7");
  ASSERT_NE(kept.user(), nullptr);
  EXPECT_EQ(*kept.user(), "user7");
  // A new name takes a number given up, and the empty name stays.
  EXPECT_LT(device_of("if-new"), devices + N);
  EXPECT_EQ(device_of(""), 0u);
}

// An agent that has seen more device names than the record's 16 bits can
// number keeps the rest in the records' extensions: records of those
// devices match only their own device, the index keeps them apart, and
// they keep their names through a copy.
TEST_F(TrafficTable, DevicesPastSixteenBitsKeepTheirRecordsApart) {
  const uint32_t narrow = device_of("eth0");
  while (device_names().size() <= WIDE_DEVICE + 2u) device_of("wide" + std::to_string(device_names().size()));
  const uint32_t wide = device_of("wide" + std::to_string(WIDE_DEVICE + 1));
  const uint32_t wider = device_of("wide" + std::to_string(WIDE_DEVICE + 2));
  ASSERT_LT(narrow, WIDE_DEVICE);
  ASSERT_GT(wide, WIDE_DEVICE);
  const uint32_t src = addr("10.0.0.1"), dst = addr("8.8.8.8");
  for (int round = 0; round < 2; ++round)
    for (uint32_t device : {narrow, wide, wider, static_cast<uint32_t>(WIDE_DEVICE)})
      table.register_packet(src, dst, 6, 1, 2, 10, device, nullptr, 1);
  EXPECT_EQ(table.plistsize, 4u);
  for (const ipdata* r = table.plist[bucket_index(src, dst)]; r != nullptr; r = r->next) {
    SCOPED_TRACE(r->device_name());
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(r->device_name(), device_names().text(r->device()));
    const ipdata copy = *r;
    EXPECT_EQ(copy.device_name(), r->device_name());
    EXPECT_TRUE(copy.on_device(r->device()));
    EXPECT_EQ(copy.device_number == WIDE_DEVICE, r->device() >= WIDE_DEVICE);
  }
}

namespace {

// What a growth of the index meets while its two arrays serve.
enum class during_growth {
  hits,            // packets of records made before it, nothing new
  new_records,     // every packet a new pair
  mixed,           // both, and the lookahead's hints before each packet
  ipv6,            // IPv6 pairs beside the IPv4 ones
  flush_reindex,   // a flush takes records out, and the index is rebuilt
  flush_unnoticed, // the same without the reindex: the registration notices
  bits_change,     // the "disable" bits change: a rebuild under other bits
};

// The table grows from empty through several growths of its index; each
// packet's record is checked against the chain walk, and at the end every
// pair has one record holding each of its packets.
void grow_through(record_table& table, during_growth what, uint32_t seed, uint32_t at_least = 0) {
  std::mt19937 rng(seed);
  const uint32_t remotes[] = {addr("8.8.8.8"), addr("192.0.2.7"), addr("203.0.113.9")};
  // Addresses spread over the buckets, so that chains stay short.
  auto local = [](uint32_t i) { return (i + 1) * 2654435761u; };
  const uint32_t eth0 = device_of("eth0");
  struct pair_key {
    bool v6;
    uint32_t i;
    uint8_t proto;
    bool operator==(const pair_key&) const = default;
  };
  struct pair_hash {
    size_t operator()(const pair_key& k) const { return k.i * 4 + k.v6 * 2 + (k.proto == 17); }
  };
  std::unordered_map<pair_key, uint64_t, pair_hash> sent;  // packets each pair has in plist
  std::vector<pair_key> made;
  // The pair a record was made for: an IPv6 record's number is in its
  // source's last four bytes, an IPv4 record's local address is its dst.
  std::unordered_map<uint32_t, uint32_t> number_of_local;
  uint32_t next = 0;
  int growths = 0, longest = 0, during = 0;
  bool was_growing = false;

  const auto send = [&](const pair_key& k) {
    SCOPED_TRACE("pair " + std::to_string(k.i) + (k.v6 ? " v6" : ""));
    const uint32_t compares = static_cast<uint32_t>(table.list_compares), size = table.plistsize;
    if (k.v6) {
      const traffic_key6 key = key6(numbered(k.i), v6("2001:4860::8888"), k.proto);
      walk_result expected = reference_walk6(table, key, "eth0", table.disabled());
      const uint64_t before = expected.record ? expected.record->count : 0;
      table.register_packet6(key, eth0, nullptr, 1);
      ASSERT_EQ(table.list_compares - compares, expected.compared);
      if (expected.record != nullptr) {
        ASSERT_EQ(expected.record->count, before + 1);
      }
      ASSERT_EQ(table.plistsize, size + (expected.record == nullptr));
    } else {
      const uint32_t a = local(k.i), b = remotes[k.i % 3];
      if (what == during_growth::mixed) table.prefetch_record(table.prefetch(b, a, k.proto, eth0));
      walk_result expected = reference_walk(table, b, a, k.proto, "eth0", table.disabled());
      const uint64_t before = expected.record ? expected.record->count : 0;
      table.register_packet(b, a, k.proto, 80, 1000, 60, eth0, nullptr, 0);
      ASSERT_EQ(table.list_compares - compares, expected.compared);
      if (expected.record != nullptr) {
        ASSERT_EQ(expected.record->count, before + 1);
      }
      ASSERT_EQ(table.plistsize, size + (expected.record == nullptr));
    }
    ++sent[k];
  };
  const auto new_pair = [&](bool v6) {
    const pair_key k{v6, next++, static_cast<uint8_t>(rng() % 2 ? 6 : 17)};
    number_of_local[local(k.i)] = k.i;
    made.push_back(k);
    return k;
  };
  const auto old_pair = [&] { return made[rng() % made.size()]; };
  const auto key_of = [&](const ipdata& r) {
    if (!r.ipv6) return pair_key{false, number_of_local.at(r.dst), r.proto};
    const auto& bytes = r.src6().bytes;
    return pair_key{true, uint32_t{bytes[12]} << 24 | bytes[13] << 16 | bytes[14] << 8 | bytes[15], r.proto};
  };

  while (growths < 4 || next < at_least) {
    const bool growing = table.index_growing();
    if (growing && !was_growing) {
      ++growths;
      during = 0;
      switch (what) {
        case during_growth::flush_reindex:
        case during_growth::flush_unnoticed: {
          table.now += 100;
          // A third of the records leave, the others are relinked as the
          // flush's split relinks them.
          split_and_free(table, [&](ipdata* r) {
            if (rng() % 3 != 0) return false;
            sent.erase(key_of(*r));
            return true;
          });
          if (what == during_growth::flush_reindex) table.reindex();
          free_olist(table);
          break;
        }
        case during_growth::bits_change:
          // Each pair sends one protocol, so it keeps its one record.
          follow_disabled(table, table.disabled() == 0 ? DISABLE_PROTO : 0);
          break;
        default:
          break;
      }
    }
    if (growing) {
      ++during;
      longest = std::max(longest, during);
    }
    was_growing = table.index_growing();

    if (!growing) {
      send(new_pair(what == during_growth::ipv6 && rng() % 4 == 0));
    } else {
      switch (what) {
        case during_growth::hits:
          send(old_pair());
          break;
        case during_growth::ipv6:
          send(rng() % 2 ? old_pair() : new_pair(rng() % 2 == 0));
          break;
        case during_growth::mixed:
          send(rng() % 2 ? old_pair() : new_pair(false));
          break;
        default:
          send(rng() % 4 ? new_pair(false) : old_pair());
          break;
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_LT(next, at_least + 200000u) << "the index never grew four times";
  }
  // A growth takes many registrations, not one stop (a rebuild ends it at
  // once).
  if (what < during_growth::flush_reindex) {
    EXPECT_GT(longest, 8);
  }
  while (table.index_growing()) {
    send(old_pair());
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Every pair has one record with all its packets.
  std::unordered_map<pair_key, uint64_t, pair_hash> counted;  // packets of each pair's one record
  uint32_t records = 0;
  for (int b = 0; b < TABLE_BUCKETS; ++b)
    for (const ipdata* r = table.plist[b]; r != nullptr; r = r->next) {
      ++records;
      ASSERT_TRUE(counted.emplace(key_of(*r), r->count).second) << "two records of pair " << key_of(*r).i;
    }
  ASSERT_EQ(records, table.plistsize);
  ASSERT_EQ(counted.size(), sent.size());
  for (const auto& [k, packets] : sent) {
    SCOPED_TRACE("pair " + std::to_string(k.i));
    ASSERT_EQ(counted.count(k), 1u);
    ASSERT_EQ(counted[k], packets);
  }
}

}  // namespace

TEST_F(TrafficTable, IndexGrowsAStepAtATimeAndFindsEveryRecordOnce) {
  const std::pair<const char*, during_growth> cases[] = {
      {"hits", during_growth::hits},
      {"new records", during_growth::new_records},
      {"hits, new records and hints", during_growth::mixed},
      {"IPv6 beside IPv4", during_growth::ipv6},
      {"a flush and a reindex", during_growth::flush_reindex},
      {"a flush the registration notices", during_growth::flush_unnoticed},
      {"the disable bits changed", during_growth::bits_change},
  };
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    grow_through(table, what, 20270104);
    if (HasFatalFailure()) return;
  }
  // Past 400,000 records the next growth's array is made, and its pages
  // touched, before the growth takes it.
  SCOPED_TRACE("a table whose next array is made ahead");
  TearDown();
  SetUp();
  grow_through(table, during_growth::mixed, 20270105, 400000);
}
