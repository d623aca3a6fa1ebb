// The bound of the live table: which records an early flush hands over, and
// when the flush comes (at once, or as soon as a gate opens; never dropping).
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "core_fixture.h"

using namespace core_test;

namespace {

TEST(EarlyFlushCount, DownToThreeQuartersOfTheBound) {
  struct {
    uint32_t size, bound, want;
  } cases[] = {
      {0, 0, 0},          {5000000, 0, 0},  // no bound
      {999, 1000, 0},     {1000, 1000, 250},  {1001, 1000, 251}, {5000, 1000, 4250},
      {1, 1, 1},          {3, 4, 0},          {4, 4, 1},          {5, 3, 3},
      {4000000, 4000000, 1000000},
      {UINT32_MAX, UINT32_MAX, 1073741824u},  // three quarters of the largest bound, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of " + std::to_string(c.bound));
    EXPECT_EQ(early_flush_count(c.size, c.bound), c.want);
    EXPECT_EQ(table_reached(c.size, c.bound), c.bound != 0 && c.size >= c.bound);
  }
}

class EarlyFlushChoice : public ::testing::Test {
 protected:
  void TearDown() override { clear(); }
  void clear() {
    for (ipdata** table : {in, out})
      for (int i = 0; i < TABLE_BUCKETS; ++i)
        while (ipdata* r = table[i]) {
          table[i] = r->next;
          delete r;
        }
  }
  // count records idle for idle seconds at NOW, spread over the buckets.
  void add(time_t idle, int count) {
    for (int k = 0; k < count; ++k) {
      ipdata* r = new (pool) ipdata;
      r->src = 0x0a000000u + static_cast<uint32_t>(serial);
      r->dst = 0xc0000201u;
      r->when = NOW - idle;
      unsigned b = bucket_index(r->src, r->dst);
      r->next = in[b];
      in[b] = r;
      ++serial;
    }
  }
  static std::vector<time_t> idle_times(ipdata** table) {
    std::vector<time_t> out;
    for (int i = 0; i < TABLE_BUCKETS; ++i)
      for (ipdata* r = table[i]; r != nullptr; r = r->next) out.push_back(NOW - r->when);
    return out;
  }
  static constexpr time_t NOW = 1000000;
  int serial = 0;
  record_pool pool;  // the records' memory, as a table's own
  traffic_table in = {};
  traffic_table out = {};
};

// The idle time chosen, put through the split of every flush, hands over at
// least the records wanted, and only ones silent at least as long as any
// that stays.
TEST_F(EarlyFlushChoice, HandsOverTheRecordsSilentLongest) {
  struct {
    const char* what;
    std::vector<std::pair<time_t, int>> table;  // idle seconds, records
    uint32_t want;
    int fdelay;
    uint32_t written;
  } cases[] = {
      {"part of the oldest second", {{10, 10}, {5, 10}, {0, 10}}, 5, 3600, 10},
      {"the oldest second exactly", {{10, 10}, {5, 10}, {0, 10}}, 10, 3600, 10},
      {"one more takes the next second", {{10, 10}, {5, 10}, {0, 10}}, 11, 3600, 20},
      {"everything up to now", {{10, 10}, {5, 10}, {0, 10}}, 21, 3600, 30},
      {"more than the table holds", {{10, 10}, {5, 10}, {0, 10}}, 31, 3600, 30},
      {"fdelay writes what it always does", {{10, 10}, {5, 10}, {0, 10}}, 5, 2, 20},
      {"nothing wanted: fdelay alone", {{10, 10}, {5, 10}, {0, 10}}, 0, 7, 10},
      {"a flood in one second goes whole", {{0, 1000}}, 250, 60, 1000},
      {"hours apart, told apart", {{16000, 1}, {15000, 1}, {10, 5}}, 1, 36000, 1},
      // Past a few hours idle times are no longer told apart: whatever
      // waited that long goes together (any fdelay shorter writes it anyway).
      {"silent for many hours, together", {{1000000, 1}, {20000, 1}, {10, 5}}, 1, 36000, 2},
      {"stamped after now stays while enough others go", {{-100, 3}, {0, 2}}, 2, 60, 2},
      {"stamped after now goes when everything must", {{-100, 3}, {0, 2}}, 3, 60, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [idle, count] : c.table) add(idle, count);
    int delay = early_flush_delay(in, NOW, c.want, c.fdelay);
    EXPECT_LE(delay, c.fdelay);
    split_counts split = split_table(in, out, NOW, delay, 0);
    EXPECT_EQ(split.write, c.written);
    EXPECT_GE(split.write, std::min<uint32_t>(c.want, static_cast<uint32_t>(serial)));
    std::vector<time_t> written = idle_times(out), held = idle_times(in);
    EXPECT_EQ(written.size(), split.write);
    if (!written.empty() && !held.empty()) {
      EXPECT_GE(*std::min_element(written.begin(), written.end()), *std::max_element(held.begin(), held.end()))
          << "a record that stays was silent longer than one handed over";
    }
    clear();
    serial = 0;
  }
}

// The choice changes nothing: the table is only read.
TEST_F(EarlyFlushChoice, ReadsTheTableOnly) {
  add(30, 4);
  add(1, 4);
  std::vector<ipdata*> heads(in, in + TABLE_BUCKETS);
  early_flush_delay(in, NOW, 3, 60);
  EXPECT_EQ(std::vector<ipdata*>(in, in + TABLE_BUCKETS), heads);
  EXPECT_EQ(idle_times(in).size(), 8u);
}

class EarlyFlush : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    configuration->maxrecords = 8;
    configuration->fdelay = 3600;  // a normal flush would write nothing
    core.follow_config();
  }
  // One record of a new host pair, one second after the one before.
  void register_new() {
    table.now = 2000 + pairs;
    table.register_packet(0x0a000000u + (static_cast<uint32_t>(pairs) << 24), 0x08080808, 6, 1, 2, 100, device_of("eth0"),
                    nullptr, 1);
    ++pairs;
  }
  std::vector<time_t> held_whens() const {
    std::vector<time_t> out;
    for (int i = 0; i < TABLE_BUCKETS; ++i)
      for (ipdata* r = table.plist[i]; r != nullptr; r = r->next) out.push_back(r->when);
    std::sort(out.begin(), out.end());
    return out;
  }
  int sys_lines_with(const std::string& text) const {
    int n = 0;
    for (const log_line& l : lines)
      if (l.text.find(text) != std::string::npos) ++n;
    return n;
  }
  int pairs = 0;
};

TEST_F(EarlyFlush, ANewRecordThatFillsTheTableCallsForIt) {
  for (int k = 0; k < 7; ++k) register_new();
  EXPECT_FALSE(table.table_full);
  table.register_packet(0x0a000000u, 0x08080808, 6, 1, 2, 100, device_of("eth0"), nullptr, 1);  // a known pair
  EXPECT_FALSE(table.table_full) << "only a new record can fill the table";
  register_new();
  EXPECT_EQ(table.plistsize, 8u);
  EXPECT_TRUE(table.table_full);
  EXPECT_TRUE(fake.calls.empty()) << "register_packet itself never flushes";

  test_support::free_tables(table);
  configuration->maxrecords = 0;
  core.follow_config();
  for (int k = 0; k < 100; ++k) register_new();
  EXPECT_FALSE(table.table_full) << "maxrecords 0: no bound";
}

TEST_F(EarlyFlush, HandsTheOldestToTheWriterAtOnce) {
  for (int k = 0; k < 8; ++k) register_new();
  ASSERT_TRUE(table.table_full);
  forget_logs();

  flush_full_table(core);

  EXPECT_FALSE(table.table_full);
  EXPECT_EQ(core.flush.writing, 1) << "a writer took the records";
  EXPECT_EQ(table.olistsize, 2u);
  EXPECT_EQ(table.plistsize, 6u) << "three quarters of 8";
  EXPECT_EQ(held_whens(), (std::vector<time_t>{2002, 2003, 2004, 2005, 2006, 2007}));
  EXPECT_EQ(table.stats.early_flushes, 1u);
  const std::string text = "table full: 8 records reached maxrecords 8, early flush of the 2 silent longest, 6 kept\n";
  EXPECT_TRUE(has_sys(LOG_WARNING, text));
  EXPECT_EQ(sys_lines_with("table full"), 1) << "logged once";
  std::vector<std::string> debug = debug_lines();
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "[MISC ] " + text), 1);

  // The statistics of later flushes count it.
  core.flush.writing = 0;
  core.flush.dumping = 0;
  forget_logs();
  write_log(core, 0);
  EXPECT_TRUE(has_debug("[STATS] early flushes:1\n"));
  EXPECT_FALSE(has_sys(LOG_WARNING, text)) << "a flush below the bound is a normal one";
}

// While a gate is shut the early flush is not even tried: no attempt eats
// into the error delay or logs its gate at every frame. The table grows past
// the bound meanwhile, and the flush comes once the gates open, handing over
// enough to be back at three quarters.
TEST_F(EarlyFlush, WaitsForTheGatesAndDropsNothing) {
  struct {
    const char* what;
    int writing_flag, err, lck_flag, may;
  } gates[] = {
      {"writer at work", 1, 0, 0, 1},
      {"error delay", 0, 2, 0, 1},
      {"table busy", 0, 0, 1, 1},
      {"writing paused", 0, 0, 0, 0},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.what);
    test_support::free_tables(table);
    pairs = 0;
    for (int k = 0; k < 8; ++k) register_new();
    core.flush.writing = g.writing_flag;
    core.flush.err_delay = g.err;
    core.flush.may_write = g.may;
    for (int k = 0; k < 4; ++k) register_new();
    table.lck = g.lck_flag;
    forget_logs();
    fake.calls.clear();

    flush_full_table(core);

    EXPECT_TRUE(fake.calls.empty()) << "no fork";
    EXPECT_TRUE(debug_lines().empty());
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(core.flush.err_delay, g.err) << "the error delay counts flush attempts, and this was none";
    EXPECT_TRUE(table.table_full);
    EXPECT_EQ(table.plistsize, 12u) << "nothing dropped";

    core.flush.writing = 0;
    core.flush.err_delay = 0;
    table.lck = 0;
    core.flush.may_write = 1;
    flush_full_table(core);
    EXPECT_FALSE(table.table_full);
    EXPECT_EQ(table.olistsize, 6u);
    EXPECT_EQ(table.plistsize, 6u);
    EXPECT_TRUE(has_sys(LOG_WARNING,
                        "table full: 12 records reached maxrecords 8, early flush of the 6 silent longest, 6 kept\n"));
    core.flush.writing = 0;
    core.flush.dumping = 0;
  }
}

// The tick's flush of a full table is the early one; the final flush of a
// stop hands over everything, as always, and is no early flush.
TEST_F(EarlyFlush, TheTickFlushesAFullTableEarlyTheStopWhole) {
  fake.system_time = 2001;
  alarm_handler(core, SIGALRM);  // the first tick's flush: the deadline moves on
  core.flush.writing = 0;
  core.flush.dumping = 0;
  for (int k = 0; k < 9; ++k) register_new();
  ASSERT_TRUE(table.table_full);
  forget_logs();
  for (int t = 0; t < 10 && table.table_full; ++t) alarm_handler(core, SIGALRM);
  EXPECT_FALSE(table.table_full);
  EXPECT_EQ(table.plistsize, 6u);
  EXPECT_EQ(table.stats.early_flushes, 1u);

  core.flush.writing = 0;
  core.flush.dumping = 0;
  for (int k = 0; k < 4; ++k) register_new();
  ASSERT_TRUE(table.table_full);
  write_log(core, 1);
  EXPECT_EQ(table.plistsize, 0u);
  EXPECT_EQ(table.olistsize, 10u);
  EXPECT_EQ(table.stats.early_flushes, 1u);
  EXPECT_FALSE(table.table_full);
}

TEST_F(EarlyFlush, ARaisedBoundCallsOffTheFlush) {
  for (int k = 0; k < 8; ++k) register_new();
  ASSERT_TRUE(table.table_full);
  configuration->maxrecords = 100;  // a reread
  core.follow_config();
  flush_full_table(core);
  EXPECT_FALSE(table.table_full);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(table.plistsize, 8u);
}

}  // namespace
