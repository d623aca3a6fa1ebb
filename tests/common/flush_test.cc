/*
 * Follows a record from the live table to a writer: the split of the chains by idle time, the
 * flush that hands the split-off records to child processes, the tick that decides when a flush is
 * due, and the last flush of a stop. Split works on two bare tables, while the later fixtures
 * drive a whole core against a fake system. There the ends of children are scripted in fake.waits
 * and take effect when child_finished or the waiting stop collects them. A flush that starts both
 * children forks the dump child first, so with fresh pids the dump child is 1001 and the writer
 * 1002.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core_fixture.h"

using namespace core_test;

namespace {

// Records of one bucket: the same pair XORs to the same bucket whatever
// the high bits hold.
constexpr uint32_t BUCKET_BASE = 0x0a000001;

// Lists a chain from head to tail as pointers, so a comparison checks both the order and that the
// very same records moved, not copies of them. A null head gives an empty vector.
std::vector<ipdata*> chain_of(ipdata* head) {
  std::vector<ipdata*> out;
  for (ipdata* r = head; r != nullptr; r = r->next) out.push_back(r);
  return out;
}

class Split : public ::testing::Test {
 protected:
  // Frees whatever a test left in either table while the pool it was allocated from still exists;
  // the members are destroyed only after TearDown.
  void TearDown() override {
    for (ipdata** table : {in, out})
      for (int i = 0; i < TABLE_BUCKETS; ++i)
        while (ipdata* r = table[i]) {
          // The head is unlinked before it is deleted, since its next pointer cannot be read
          // afterwards.
          table[i] = r->next;
          delete r;
        }
  }
  // Chain C, B, A (A registered first, so it ends up last).
  std::vector<ipdata*> chain_cba(time_t when) {
    // Returned in order of registration, A, B, C, while the chain itself reads C, B, A because
    // each record is put in front of the one before.
    std::vector<ipdata*> abc;
    for (uint32_t k = 0; k < 3; ++k) {
      ipdata* r = new (pool) ipdata;
      r->src = BUCKET_BASE + (k << 16);
      r->dst = 0xc0a80001 + (k << 16);
      r->when = when;
      r->next = in[7];
      in[7] = r;
      abc.push_back(r);
    }
    return abc;
  }
  record_pool pool;  // the records' memory, as a table's own
  traffic_table in = {};
  traffic_table out = {};
};

TEST_F(Split, EachChainComesOutReversed) {
  std::vector<ipdata*> abc = chain_cba(100);
  ASSERT_EQ(chain_of(in[7]), (std::vector<ipdata*>{abc[2], abc[1], abc[0]}));

  // All three are idle for 0 seconds, so none moves, and yet the chain turns from C, B, A to A, B,
  // C. Code that relies on the order within a bucket must count on this turn even for records that
  // stay.
  split_counts stay = split_table(in, out, 100, 60, 0);
  EXPECT_EQ(stay.hold, 3u);
  EXPECT_EQ(stay.write, 0u);
  EXPECT_EQ(chain_of(in[7]), abc) << "all stay: A, B, C";
  EXPECT_EQ(out[7], nullptr);

  // The reversed chain goes through again: C, B, A reversed is what moves.
  split_counts move = split_table(in, out, 100, 60, 1);
  EXPECT_EQ(move.write, 3u);
  EXPECT_EQ(in[7], nullptr);
  EXPECT_EQ(chain_of(out[7]), (std::vector<ipdata*>{abc[2], abc[1], abc[0]}));
}

TEST_F(Split, AllMovingChainGivesOlistABC) {
  std::vector<ipdata*> abc = chain_cba(0);
  // Stamped 0 and split at 1000, the records are idle for 1000 seconds and move without force. One
  // turn of C, B, A puts the oldest registration first in the outgoing chain.
  split_counts move = split_table(in, out, 1000, 60, 0);
  EXPECT_EQ(move.write, 3u);
  EXPECT_EQ(move.hold, 0u);
  EXPECT_EQ(chain_of(out[7]), abc);
}

TEST_F(Split, IdleTimeAgainstFdelay) {
  struct {
    time_t idle;
    int fdelay;
    int force;
    bool moves;
  } cases[] = {
      {60, 60, 0, false},   // exactly fdelay idle stays
      {61, 60, 0, true},    // one second more moves
      {0, 60, 1, true},     // the final flush takes a record of this second
      {0, 0, 0, false},
      {1, 0, 0, true},
      {-100, 60, 0, false}, // clock set back: a record "from the future" stays
      {-100, 60, 1, true},
  };
  // Idle time is now minus the record's stamp and must exceed fdelay: a stamp of 4940 at 5000
  // gives 60 and stays, 4939 gives 61 and moves. A stamp of 5100 gives -100, so the difference has
  // to be compared as a signed number; unsigned, it would look like an enormous idle time.
  for (const auto& c : cases) {
    SCOPED_TRACE("idle " + std::to_string(c.idle) + " fdelay " + std::to_string(c.fdelay) +
                 " force " + std::to_string(c.force));
    ipdata* r = new (pool) ipdata;
    r->when = 5000 - c.idle;
    in[42] = r;
    split_counts n = split_table(in, out, 5000, c.fdelay, c.force);
    EXPECT_EQ(n.write, c.moves ? 1u : 0u);
    EXPECT_EQ(n.hold, c.moves ? 0u : 1u);
    EXPECT_EQ(c.moves ? out[42] : in[42], r);
    delete r;
    // Both slots are cleared because the record is already deleted: the next case uses bucket 42
    // again, and TearDown would otherwise delete it a second time.
    in[42] = out[42] = nullptr;
  }
}

TEST_F(Split, SpreadOverBucketsCountsAddUp) {
  uint32_t before = 0;
  // Each chosen bucket gets i % 5 + 1 records, alternating between idle 10 (stays) and idle 1000
  // (moves). Bucket 97 gets three, of which two stay and one moves, so chains of mixed fate are
  // covered as well as single records.
  for (int i = 0; i < TABLE_BUCKETS; i += 97)
    for (int k = 0; k <= i % 5; ++k) {
      ipdata* r = new (pool) ipdata;
      r->when = (k % 2) ? 0 : 990;
      r->next = in[i];
      in[i] = r;
      ++before;
    }
  split_counts n = split_table(in, out, 1000, 60, 0);
  EXPECT_EQ(n.hold + n.write, before);
  uint32_t held = 0, written = 0;
  for (int i = 0; i < TABLE_BUCKETS; ++i) {
    for (ipdata* r : chain_of(in[i])) {
      EXPECT_EQ(r->when, 990);
      ++held;
    }
    for (ipdata* r : chain_of(out[i])) {
      EXPECT_EQ(r->when, 0);
      ++written;
    }
  }
  EXPECT_EQ(held, n.hold);
  EXPECT_EQ(written, n.write);
}

// A forced flush hands the chains over whole, unturned; taken from their
// tails they must give the records in the order of the forced split, in
// every bucket, long chains and single records alike.
TEST_F(Split, ChainsTakenFromTheTailGiveTheForcedSplitsOrder) {
  // Bucket 0 gets one record and bucket 61 gets six, as 61 % 7 is 5. Higher k means a later stamp
  // and a place nearer the head, so the tail holds the oldest.
  size_t count = 0;
  for (int i = 0; i < TABLE_BUCKETS; i += 61)
    for (int k = 0; k <= i % 7; ++k) {
      ipdata* r = new (pool) ipdata;
      r->when = 100 + k;
      r->next = in[i];
      in[i] = r;
      ++count;
    }
  // Must be read before the split, which empties this table. The list holds pointers to the
  // records, so it stays valid for the comparison after they have moved to the other table.
  std::vector<pending_record> from_tail = pending_records(in, "origin", count, chain_start::tail);
  split_table(in, out, 1000, 60, 1);
  std::vector<pending_record> split = pending_records(out, "origin", count);
  ASSERT_EQ(from_tail.size(), count);
  ASSERT_EQ(split.size(), count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(from_tail[i].record, split[i].record);
    // Places are numbered from 1 across all buckets, without starting again at each chain.
    EXPECT_EQ(from_tail[i].seq, i + 1);
  }
}

class Flush : public CoreTest {};

TEST_F(Flush, OneFlushHandsIdleRecordsToTheWriterAndFreesThem) {
  table.now = 2000;
  add_record(0x0a000001, 0x01010101, 1990);  // idle 10 > 5: written
  add_record(0x0a000002, 0x01010101, 1998);  // idle 2: held
  add_record(0x0a000003, 0x02020202, 1000);  // written
  forget_logs();

  write_log(core, 0);

  EXPECT_EQ(table.plistsize, 1u);
  EXPECT_EQ(table.olistsize, 2u) << "olistsize keeps the count of the records handed over";
  for (int i = 0; i < TABLE_BUCKETS; ++i) EXPECT_EQ(table.olist[i], nullptr);
  // Both flags stay set after write_log returns; they fall only when the ends of the children are
  // collected.
  EXPECT_EQ(core.flush.writing, 1);
  EXPECT_EQ(core.flush.dumping, 1);
  EXPECT_EQ(core.children.dumppid, 1001);
  EXPECT_EQ(core.children.writepid, 1002);
  EXPECT_EQ(table.lck, 0);

  // The order of these lines is part of the check. The dump child is started while lck is 1 and
  // the writer only after it is back to 0. The total of 3 is logged before the split, which then
  // leaves 1 record held and 2 to write.
  std::vector<std::string> want = {
      "[STATE] write_log called\n",
      "[STATS] ignored: 0 netignored: 0 local:0 ip:0 unenc:0 notdev:0 dropped:0\n",
      "[STATS] udp: 0 tcp:0 icmp:0 other:0\n",
      "[STATE] lck = 1\n",
      "[MISC ] Total of 3 entries\n",
      "[STATE] parent: synchronized with dump child\n",
      "[STATE] dumppid is 1001\n",
      "[STATE] lck = 0\n",
      "[MISC ] Split into 1 [hold] and 2 [write] = 3 [total] entries\n",
      "[STATE] parent: synchronized with write child\n",
      "[STATE] writepid is 1002\n",
      "[STATE] done freeing\n",
  };
  EXPECT_EQ(debug_lines(), want);
  EXPECT_TRUE(lines.empty());
}

// The records the flush freed must be gone from the index too: the next
// packet of a written pair starts a new record, a held pair's packet lands
// in the held record.
TEST_F(Flush, RegistrationAfterAFlushFindsOnlyHeldRecords) {
  // Makes the sending addresses local, so that their bytes are counted in bytesout, which the
  // final comparison reads.
  configuration->segment.push_back({0x0000000a, 0x000000ff});
  table.now = 2000;
  table.register_packet(0x0100000a, 0x08080808, 6, 1, 2, 100, device_of("eth0"), nullptr, 1);  // goes idle
  table.now = 2008;
  table.register_packet(0x0200000a, 0x08080808, 6, 1, 2, 200, device_of("eth0"), nullptr, 1);  // stays
  // The first pair has been idle for 8 seconds, more than the 5 of the configuration, and is
  // written; the second was seen in this very second and is held.
  write_log(core, 0);
  ASSERT_EQ(table.plistsize, 1u);
  table.register_packet(0x0100000a, 0x08080808, 6, 1, 2, 10, device_of("eth0"), nullptr, 1);
  table.register_packet(0x0200000a, 0x08080808, 6, 1, 2, 20, device_of("eth0"), nullptr, 1);
  EXPECT_EQ(table.plistsize, 2u);
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (ipdata* r : chain_of(table.plist[bucket_index(0x0100000a, 0x08080808)]))
    got.push_back({r->bytesout, r->count});
  // Both pairs fall into one bucket, so a single chain shows both results. The written pair starts
  // again at 10 bytes and 1 packet, at the front as the newest record; the held pair adds up to
  // 200 + 20 = 220 bytes and 2 packets.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 1}, {220, 2}}));
}

// The name of a device whose records were all written is forgotten at the
// first flush after the writer ended and its batch was freed.
TEST_F(Flush, TheNextFlushForgetsTheNamesOfRecordsWritten) {
  table.now = 2000;
  table.register_packet(0x0100000a, 0x08080808, 6, 1, 2, 100, device_of("ppp7"), "carol", 1);
  table.now = 2010;
  write_log(core, 0);
  ASSERT_EQ(table.plistsize, 0u);
  ASSERT_EQ(core.children.writepid, 1002);
  const size_t devices = device_names().size(), users = user_names().size();
  // The writer has not been collected yet, so this flush is held back by the gate. The names must
  // survive it, because the batch kept for the writer still refers to them.
  write_log(core, 0);
  EXPECT_EQ(device_names().size(), devices) << "the writer's batch still holds them";
  fake.waits = {{1002, exited(0), 0}};
  child_finished(core, SIGCHLD);
  ASSERT_EQ(core.flush.writing, 0);
  write_log(core, 0);
  EXPECT_EQ(device_names().size(), devices - 1);
  EXPECT_EQ(user_names().size(), users - 1);
}

TEST_F(Flush, LookupStatisticsOnlyOnceThereWereLookups) {
  table.list_lookups = 4;
  table.list_compares = 6;
  write_log(core, 0);
  // 6 compares over 4 lookups give 1.5. Without lookups the ratio has no value, and the first test
  // of Flush, which makes none, expects the line to be absent.
  EXPECT_TRUE(has_debug("[STATS] lookups:4 compares:6 compares/lookup:1.500000\n"));
}

// The capture agent adds the kernel's counts this way; the core knows no capture.
void agent_line() { DBG(DBG_STATS, "agent's own line\n"); }

TEST_F(Flush, TheAgentsLinesFollowTheStatistics) {
  core.agent_statistics = agent_line;
  write_log(core, 0);
  core.agent_statistics = nullptr;
  std::vector<std::string> got = debug_lines();
  auto udp = std::find(got.begin(), got.end(), "[STATS] udp: 0 tcp:0 icmp:0 other:0\n");
  ASSERT_NE(udp, got.end());
  // Guards the look at the following element: were the statistics line the last one, udp[1] would
  // lie past the end.
  ASSERT_NE(udp + 1, got.end());
  EXPECT_EQ(udp[1], "[STATS] agent's own line\n");
}

TEST_F(Flush, ForcedFlushMovesEverything) {
  table.now = 2000;
  add_record(0x0a000001, 0x01010101, 2000);
  add_record(0x0a000002, 0x01010101, 1999);
  write_log(core, 1);
  EXPECT_EQ(table.plistsize, 0u);
  EXPECT_EQ(table.olistsize, 2u);
  for (int i = 0; i < TABLE_BUCKETS; ++i) EXPECT_EQ(table.plist[i], nullptr);
}

TEST_F(Flush, GateHoldsTheTableBack) {
  struct {
    int writing_flag, lck_flag, may;
    const char* line;
  } cases[] = {
      {1, 0, 1, "[STATE] flushing delayed (writing == 1, lck == 0, may_write == 1)\n"},
      {0, 1, 1, "[STATE] flushing delayed (writing == 0, lck == 1, may_write == 1)\n"},
      {0, 0, 0, "[STATE] flushing delayed (writing == 0, lck == 0, may_write == 0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    table.now = 2000;
    add_record(0x0a000001, 0x01010101, 1000);
    core.flush.writing = c.writing_flag;
    table.lck = c.lck_flag;
    core.flush.may_write = c.may;
    forget_logs();
    fake.calls.clear();
    // Even a forced flush respects the gate: force widens the choice of records but does not let a
    // flush run beside a writer, on a locked table or while writing is paused.
    write_log(core, 1);
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"[STATE] write_log called\n", c.line}));
    EXPECT_TRUE(fake.calls.empty()) << "no pipe, no fork";
    EXPECT_EQ(table.plistsize, 1u);
    core.flush.writing = 0;
    table.lck = 0;
    core.flush.may_write = 1;
    // The held-back record is still in the table; left there, it would upset the count of 1 that
    // the next case expects.
    test_support::free_tables(table);
  }
}

TEST_F(Flush, DumpChildStillAtWorkStartsOnlyTheWriter) {
  core.flush.dumping = 1;
  core.children.started(child_kind::dump, 77);
  write_log(core, 0);
  // Only one child is forked, so the writer takes the first pid, 1001, and the earlier dump child
  // keeps its place as 77. A busy dump child does not hold up the writing of records.
  EXPECT_EQ(core.children.writepid, 1001);
  EXPECT_EQ(core.children.dumppid, 77);
  EXPECT_FALSE(has_debug("[STATE] parent: synchronized with dump child\n"));
  EXPECT_TRUE(has_debug("[STATE] parent: synchronized with write child\n"));
}

TEST_F(Flush, FailedWriteSkipsErrdelayFlushes) {
  struct {
    int errdelay;
    int skipped;
  } cases[] = {{3, 3}, {0, 0}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("errdelay " + std::to_string(c.errdelay));
    configuration->err_delay = c.errdelay;
    // Takes the errdelay just configured over into the flush state; changing the configuration
    // alone would leave the earlier limit in force.
    core_start(core);
    write_log(core, 0);
    // The writer ends with status 1, and the entry of zeros says that no other child has ended
    // yet, which stops the collecting there.
    fake.waits = {{core.children.writepid, exited(1), 0}, {0, 0, 0}};
    child_finished(core, SIGCHLD);
    fake.waits = {{core.children.dumppid, exited(0), 0}};
    child_finished(core, SIGCHLD);
    ASSERT_EQ(core.flush.writing, 0);
    ASSERT_EQ(core.flush.err_delay, c.errdelay);
    lines.clear();
    // Each attempt uses up one step of the delay and starts nothing. With errdelay 3 the attempts
    // 1 to 3 are skipped and the fourth starts a writer; with 0 the very next one does.
    for (int attempt = 0; attempt < c.skipped; ++attempt) {
      pid_t before = core.children.writepid;
      write_log(core, 0);
      EXPECT_EQ(core.children.writepid, before) << "attempt " << attempt << " skipped";
    }
    EXPECT_EQ(core.flush.err_delay, 0);
    EXPECT_EQ(static_cast<int>(lines.size()), c.skipped);
    for (const log_line& l : lines) {
      EXPECT_EQ(l.priority, LOG_INFO);
      EXPECT_EQ(l.text, "flushing delayed due to error\n");
    }
    pid_t before = core.children.writepid;
    write_log(core, 0);
    EXPECT_NE(core.children.writepid, before) << "the next attempt runs";
    fake.waits = {{core.children.writepid, exited(0), 0}, {core.children.dumppid, exited(0), 0}};
    child_finished(core, SIGCHLD);
  }
}

TEST_F(Flush, ForkFailureIsRetriedEverySecond) {
  // The first three forks fail, and each costs one sleep before the next try. Failed forks use up
  // no pid, so the children still come out as 1001 and 1002.
  fake.fork_failures = 3;
  write_log(core, 0);
  EXPECT_EQ(fake.sleeps, 3);
  EXPECT_EQ(core.children.dumppid, 1001);
  EXPECT_EQ(core.children.writepid, 1002);
}

class Tick : public CoreTest {};

TEST_F(Tick, FirstTickChecksTheClockAndFlushes) {
  // The tick advances the agent clock by one second before it compares, so a system clock one
  // second ahead counts as no difference.
  fake.system_time = table.now + 1;  // in step with the agent clock
  alarm_handler(core, SIGALRM);
  EXPECT_EQ(core.children.writepid, 1002) << "the first tick flushes";
  EXPECT_EQ(fake.alarms, 1) << "the next second is armed";
  // Both ends are collected so that the next due flush passes the gate and starts two children
  // again, 1003 and 1004. With the dump child still at work only a writer would be forked, and it
  // would be 1003.
  fake.waits = {{core.children.writepid, exited(0), 0}, {core.children.dumppid, exited(0), 0}};
  child_finished(core, SIGCHLD);

  // The next flush falls due flush (10) seconds later.
  for (int t = 0; t < 9; ++t) alarm_handler(core, SIGALRM);
  EXPECT_EQ(core.children.writepid, 1002);
  alarm_handler(core, SIGALRM);
  EXPECT_EQ(core.children.writepid, 1004);
}

TEST_F(Tick, PostponedFlushWaitsAFullInterval) {
  fake.system_time = table.now + 1;
  core.flush.may_write = 0;
  alarm_handler(core, SIGALRM);
  EXPECT_EQ(core.children.writepid, 0);
  core.flush.may_write = 1;
  for (int t = 0; t < 9; ++t) alarm_handler(core, SIGALRM);
  EXPECT_EQ(core.children.writepid, 0) << "the deadline moved on although the flush was postponed";
  alarm_handler(core, SIGALRM);
  // The postponed flush forked nothing, so this is the first pair of children and the writer is
  // 1002.
  EXPECT_EQ(core.children.writepid, 1002);
}

TEST_F(Tick, ClockCorrection) {
  struct {
    long off;
    const char* line;  // null: corrected silently
  } cases[] = {
      {0, nullptr},
      {1, nullptr},
      {2, nullptr},
      {-2, nullptr},
      {3, "[MISC ] internal clock corrected (off by 3 seconds)\n"},
      {-100, "[MISC ] internal clock corrected (off by -100 seconds)\n"},
      {3600, "[MISC ] internal clock corrected (off by 3600 seconds)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("off by " + std::to_string(c.off));
    core_start(core);
    const time_t start = table.now;
    fake.system_time = start + 1 + c.off;
    forget_logs();
    alarm_handler(core, SIGALRM);
    // The agent clock takes the system time whatever the difference. The size only decides about
    // the log line: 2 seconds either way pass silently, 3 are reported.
    EXPECT_EQ(table.now, start + 1 + c.off);
    bool corrected = false;
    for (const std::string& l : debug_lines())
      if (l.find("internal clock corrected") != std::string::npos) corrected = true;
    EXPECT_EQ(corrected, c.line != nullptr);
    if (c.line != nullptr) {
      EXPECT_TRUE(has_debug(c.line));
    }
    fake.waits = {{core.children.writepid, exited(0), 0}, {core.children.dumppid, exited(0), 0}};
    child_finished(core, SIGCHLD);
  }
}

TEST_F(Tick, ClockIsComparedEverySixtyOneTicks) {
  fake.system_time = table.now + 1;
  alarm_handler(core, SIGALRM);
  const time_t checked = table.now;
  // The system clock runs away; the agent keeps counting on its own until
  // 61 ticks have passed since the last check.
  fake.system_time = checked + 1000;
  for (int t = 0; t < 60; ++t) alarm_handler(core, SIGALRM);
  EXPECT_EQ(table.now, checked + 60);
  forget_logs();
  // This tick brings the agent's own count to checked + 61; the system clock stands at checked +
  // 1000, hence the 939 seconds in the line.
  alarm_handler(core, SIGALRM);
  EXPECT_EQ(table.now, checked + 1000);
  EXPECT_TRUE(has_debug("[MISC ] internal clock corrected (off by 939 seconds)\n"));
}

TEST_F(Tick, OfflineClockNeitherArmsNorCompares) {
  core.offline_clock = true;
  core_start(core);
  // Cleared after core_start, so that the count below covers the tick alone.
  fake.alarms = 0;
  table.now = 500;
  fake.system_time = 999999;
  alarm_handler(core, SIGALRM);
  // The clock moves by the tick's own second and ignores the distant system time, yet the flush
  // still falls due and starts its children.
  EXPECT_EQ(table.now, 501);
  EXPECT_EQ(fake.alarms, 0);
  EXPECT_EQ(core.children.writepid, 1002);
}

TEST_F(Tick, CoreStartArmsTheAlarmAndResetsState) {
  core.flush.writing = 1;
  core.flush.err_delay = 2;
  core.flush.may_write = 0;
  fake.system_time = 123456;
  // Starts from shut gates and a running error delay, so that the checks prove a reset and not
  // merely fresh values. The clock is taken from the system at the same time.
  core_start(core);
  EXPECT_EQ(fake.alarms, 1);
  EXPECT_EQ(table.now, 123456);
  EXPECT_EQ(core.flush.writing, 0);
  EXPECT_EQ(core.flush.err_delay, 0);
  EXPECT_EQ(core.flush.may_write, 1);
  EXPECT_EQ(core.flush.max_err_delay, 3);
}

class FinalFlush : public CoreTest {};

TEST_F(FinalFlush, HandsEverythingToALastWriterAndWaitsForIt) {
  table.now = 2000;
  add_record(0x0a000001, 0x01010101, 2000);
  add_record(0x0a000002, 0x01010101, 1999);
  // The writer and dump child end while the stop waits.
  fake.waits = {{0, 0, 0}, {1002, exited(0), 0}, {1001, exited(0), 0}};
  // The first poll finds no ended child, so the stop has to ask again. The result is true because
  // the last writer ended with status 0, and both flags are down since the stop waited for the
  // dump child too.
  EXPECT_TRUE(write_log_final(core));
  EXPECT_EQ(table.olistsize, 2u);
  EXPECT_EQ(table.plistsize, 0u);
  EXPECT_EQ(core.flush.writing, 0);
  EXPECT_EQ(core.flush.dumping, 0);
}

TEST_F(FinalFlush, WaitsForTheWriterOfTheLastFlushFirst) {
  table.now = 2000;
  add_record(0x0a000001, 0x01010101, 2000);
  core.flush.writing = 1;
  core.children.started(child_kind::writer, 900);
  fake.next_pid = 1001;
  // Two polls find writer 900 still busy and the third collects it. Only then can the stop's own
  // flush pass the gate; started earlier, it would be held back by writing == 1. The remaining
  // entries belong to the children of that flush.
  fake.waits = {{0, 0, 0}, {0, 0, 0}, {900, exited(0), 0},
                {0, 0, 0}, {1002, exited(0), 0}, {1001, exited(0), 0}};
  EXPECT_TRUE(write_log_final(core));
  EXPECT_EQ(core.children.writepid, 1002);
  EXPECT_GE(fake.child_waits, 2);
}

// The dump child of the flush before still writes the records the stop
// takes: the stop's own dump child, which removes the dump file, comes after.
TEST_F(FinalFlush, WaitsForTheDumpChildOfTheLastFlushFirst) {
  table.now = 2000;
  add_record(0x0a000001, 0x01010101, 2000);
  core.flush.dumping = 1;
  core.children.started(child_kind::dump, 900);
  // Child 900 has to be collected before the flush, because a flush that finds dumping set starts
  // a writer only. Its end comes first here, which leaves 1001 for the stop's own dump child.
  fake.waits = {{0, 0, 0}, {900, exited(0), 0}, {0, 0, 0}, {1002, exited(0), 0}, {1001, exited(0), 0}};
  EXPECT_TRUE(write_log_final(core));
  EXPECT_EQ(core.children.dumppid, 1001) << "the stop started a dump child of its own";
  EXPECT_EQ(core.children.writepid, 1002);
  EXPECT_EQ(core.flush.dumping, 0);
  EXPECT_TRUE(has_debug("[STATE] parent: synchronized with dump child\n"));
}

TEST_F(FinalFlush, FailedLastWriterIsReported) {
  add_record(0x0a000001, 0x01010101, table.now);
  fake.waits = {{1002, exited(1), 0}, {1001, exited(0), 0}};
  EXPECT_FALSE(write_log_final(core));
}

TEST_F(FinalFlush, WriterThatNeverEndsIsWaitedForOnlySoLong) {
  add_record(0x0a000001, 0x01010101, table.now);
  core.flush.writing = 1;
  core.children.started(child_kind::writer, 900);
  fake.waits.clear();
  // A long run of polls that find nothing lets the limit on waiting end the loop, not an end of
  // the writer.
  for (int i = 0; i < 2000; ++i) fake.waits.push_back({0, 0, 0});
  forget_logs();
  EXPECT_FALSE(write_log_final(core));
  // Allows one poll for every 100 ms of the limit and one more.
  EXPECT_LE(fake.child_waits, FINAL_WRITER_WAIT_MS / 100 + 1);
  EXPECT_TRUE(has_sys(LOG_INFO, "writer 900 still at work at the stop\n"));
  EXPECT_TRUE(has_debug("[STATE] flushing delayed (writing == 1, lck == 0, may_write == 1)\n"));
  EXPECT_EQ(table.plistsize, 0u) << "the records went to the spool, not into the void";
  EXPECT_EQ(spooled_records(), 1u);
  EXPECT_EQ(core.children.writepid, 900) << "no second writer beside the first";
}

TEST_F(FinalFlush, WritingImpossibleSendsTheRecordsToTheSpool) {
  struct {
    const char* why;
    int may, delay, lck_flag;
  } cases[] = {
      {"writing paused", 0, 0, 0},
      {"error delay", 1, 2, 0},
      {"capture being reopened", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    core_start(core);
    add_record(0x0a000001, 0x01010101, table.now);
    add_record(0x0a000002, 0x01010101, table.now);
    core.flush.may_write = c.may;
    core.flush.err_delay = c.delay;
    table.lck = c.lck_flag;
    fake.calls.clear();
    lines.clear();
    // False says that the records did not reach a writer. They leave the table all the same, each
    // chain emptied, and are counted in the spool.
    EXPECT_FALSE(write_log_final(core));
    EXPECT_TRUE(fake.calls.empty()) << "no writer was started";
    EXPECT_EQ(table.plistsize, 0u);
    for (int i = 0; i < TABLE_BUCKETS; ++i) EXPECT_EQ(table.plist[i], nullptr);
    EXPECT_EQ(spooled_records(), 2u);
    // The spool file outlives the case; removed, it cannot add its two records to the count of the
    // next one.
    std::remove(spool_path(configuration->dumpname).c_str());
  }
}

TEST_F(FinalFlush, NothingToWriteAndNoWayToWriteIsNoLoss) {
  core.flush.may_write = 0;
  // The result is about records left unwritten, and with an empty table there are none, so a shut
  // gate alone does not make the stop fail.
  EXPECT_TRUE(write_log_final(core));
}

// What a flush hands to its writer stays with the agent until the writer has
// ended: a writer that died before its journal held the batch gives it back
// to the table; from the journal on, the journal holds it.
class Handover : public CoreTest {
 protected:
  // Two idle records and one held; the flush hands over two to writer 1002.
  void flush_two() {
    table.now = 2000;
    add_record(0x0a000001, 0x01010101, 1990);
    add_record(0x0a000002, 0x01010101, 1998);
    add_record(0x0a000003, 0x02020202, 1000);
    write_log(core, 0);
    ASSERT_EQ(core.children.writepid, 1002);
    ASSERT_EQ(table.plistsize, 1u);
    ASSERT_EQ(handover_records(core.handover), 2u);
    forget_logs();
  }
  std::vector<std::string> journals() const {
    // The directory is listed in no particular order, so callers may look at each name but not
    // rely on its position.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(work_dir))
      if (e.path().filename().string().starts_with("dump.spool.")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Handover, WhatBecomesOfTheRecordsWhenTheWriterEnds) {
  struct {
    const char* name;
    bool journaled;
    int status;
    uint32_t back_in_table;
    const char* line;  // besides the reaping's own
  } cases[] = {
      {"killed before its journal", false, killed(SIGKILL), 2,
       "writer 1002 killed by signal 9 holding 2 records; they go back to the table\n"},
      {"killed after its journal", true, killed(SIGKILL), 0,
       "writer 1002 killed by signal 9 holding 2 records; they wait in the spool\n"},
      {"ended well", true, exited(0), 0, nullptr},
      {"ended with an error", true, exited(1), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_start(core);
    fake.next_pid = 1001;
    fake.writers_journal = c.journaled;
    flush_two();
    fake.waits = {{1002, c.status, 0}};
    child_finished(core, SIGCHLD);
    EXPECT_EQ(core.flush.writing, 0);
    EXPECT_EQ(handover_records(core.handover), 0u);
    // Whether the journal held the batch decides, not how the writer ended: killed before it, the
    // two records rejoin the held one and make 3; in the other cases the table keeps 1.
    EXPECT_EQ(table.plistsize, 1u + c.back_in_table);
    // Starts out true for the cases that expect no line, so the search below matters only where
    // one is named.
    bool logged = c.line == nullptr;
    for (const log_line& l : lines) logged |= c.line != nullptr && l.text == c.line && l.priority == LOG_ERR;
    EXPECT_TRUE(logged) << (c.line ? c.line : "");
    for (const std::string& j : journals()) EXPECT_FALSE(j.ends_with(".new")) << j;

    // Given back, the records are handed over again by the next flush (the
    // held one is not idle yet), and found by the index meanwhile.
    table.now = 2001;
    table.register_packet(0x0a000001, 0x01010101, 0, 1, 2, 100, device_of("eth0"), nullptr, 1);
    // A pair that was given back is found, and the count stays 3. Otherwise the packet opens a new
    // record and 1 becomes 2.
    EXPECT_EQ(table.plistsize, 1u + c.back_in_table + (c.back_in_table == 0 ? 1u : 0u));
    // The dump child was never collected, and a writer that ended with an error leaves an error
    // delay that would swallow the next flush; both are cleared by hand.
    core.flush.dumping = 0;
    core.flush.err_delay = 0;
    write_log(core, 0);
    // The packet has just refreshed one of the two returned records, so only the one of 1000 is
    // idle long enough to go. With nothing given back, the record of 1998 is idle for 3 seconds
    // and the new one for 0, and nothing goes.
    EXPECT_EQ(table.olistsize, c.back_in_table == 0 ? 0u : 1u);
    test_support::free_tables(table);
    for (const std::string& j : journals()) std::filesystem::remove(work_dir + "/" + j);
  }
}

// The batch of a forced flush holds the table's chains unturned: given back
// after its writer died, each chain joins the table as the split would
// have handed it over, oldest record first.
TEST_F(Handover, ForcedFlushsBatchGivenBackJoinsTheTableAsASplitWouldHaveIt) {
  table.now = 2000;
  ipdata* older = add_record(0x0a000001, 0x01010101, 1990);
  ipdata* newer = add_record(0x0a010001, 0x01010101, 1995);
  ASSERT_EQ(bucket_index(older->src, older->dst), bucket_index(newer->src, newer->dst));
  // Worked out before the flush, while the records are certainly in the table. The two sources
  // differ only in a high bit, which the ASSERT above shows to have no effect on the bucket.
  const unsigned bucket = bucket_index(older->src, older->dst);
  fake.writers_journal = false;
  write_log(core, 1);
  ASSERT_EQ(handover_records(core.handover), 2u);
  fake.waits = {{core.children.writepid, killed(SIGKILL), 0}};
  child_finished(core, SIGCHLD);
  EXPECT_EQ(table.plistsize, 2u);
  // The table's chain read newer, older, and it comes back as older, newer. The pointers are
  // compared, so the original records must return, not copies.
  EXPECT_EQ(chain_of(table.plist[bucket]), (std::vector<ipdata*>{older, newer}));
}

TEST_F(Handover, StopKillsAWriterThatHasNotJournaledAndSpoolsItsBatch) {
  fake.writers_journal = false;
  flush_two();
  // With no end scripted, the writer stays at work until the stop itself kills it.
  fake.waits.clear();
  EXPECT_FALSE(write_log_final(core));
  bool killed_it = false;
  for (const std::string& call : fake.calls) killed_it |= call == "kill 1002 9";
  EXPECT_TRUE(killed_it);
  EXPECT_TRUE(has_sys(LOG_ERR, "writer 1002 killed by signal 9 holding 2 records; they go back to the table\n"));
  EXPECT_EQ(table.plistsize, 0u);
  // The 2 records of the batch return to the table first and join the 1 held there, so the spool
  // receives all 3 in one go.
  EXPECT_EQ(spooled_records(), 3u) << "the batch and the record still collecting";
}

TEST_F(Handover, StopLeavesAJournaledWriterAtWorkAlone) {
  flush_two();
  fake.waits.clear();
  EXPECT_FALSE(write_log_final(core));
  for (const std::string& call : fake.calls) EXPECT_FALSE(call.starts_with("kill")) << call;
  // The journal already holds these 2 records. Giving them back as well would store them twice, so
  // only the third goes to the spool.
  EXPECT_TRUE(has_sys(LOG_INFO, "writer 1002 still at work at the stop; its 2 records are in its journal\n"));
  EXPECT_EQ(spooled_records(), 1u) << "only the record still collecting";
}

// The last writer of a stop that ends before its journal holds the batch
// stores none of it: no flush comes after, so the records go to the spool.
TEST_F(Handover, LastWriterThatGivesItsBatchBackAtTheStopLeavesItInTheSpool) {
  struct {
    const char* name;
    int status;
    const char* death;
  } cases[] = {
      {"killed", killed(SIGKILL), "writer 1002 killed by signal 9 holding 3 records; they go back to the table\n"},
      {"ended with an error", exited(1),
       "writer 1002 ended with status 1 before it took its 3 records; they go back to the table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_start(core);
    fake.next_pid = 1001;
    fake.writers_journal = false;
    table.now = 2000;
    for (uint32_t k = 1; k <= 3; ++k) add_record(0x0a000000 + k, 0x01010101, 1990);
    // The writer ends on the first poll and the dump child on the second. Both deaths come before
    // the journal, so a plain error status returns the batch just as a kill does.
    fake.waits = {{1002, c.status, 0}, {1001, exited(0), 0}};
    forget_logs();
    EXPECT_FALSE(write_log_final(core));
    EXPECT_EQ(core.children.writepid, 1002) << "the stop's own writer";
    EXPECT_TRUE(has_sys(LOG_ERR, c.death));
    EXPECT_TRUE(has_sys(LOG_INFO, "last writer 1002 stored none of its records: 3 records spooled\n"));
    EXPECT_EQ(table.plistsize, 0u);
    for (int i = 0; i < TABLE_BUCKETS; ++i) EXPECT_EQ(table.plist[i], nullptr);
    EXPECT_EQ(spooled_records(), 3u);
    EXPECT_EQ(core.flush.dumping, 0) << "the stop's dump child was waited for";
    for (const std::string& j : journals()) EXPECT_FALSE(j.ends_with(".new")) << j;
    // Clears the spool so that the next case counts its own three records only.
    std::filesystem::remove(spool_path(configuration->dumpname));
  }
}

// A dump child killed at the stop showed records that the table still
// holds until the last writer takes them: the stop hands them on all the
// same, and says where they are.
TEST_F(FinalFlush, DumpChildKilledAtTheStopLosesNothing) {
  struct {
    const char* name;
    bool before_handover;
    const char* line;
  } cases[] = {
      {"the dump child of the flush before", true,
       "dump child 900 killed by signal 9; its records stay in the table\n"},
      {"the stop's own dump child", false,
       "dump child 1001 killed by signal 9; its records went to the last writer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_start(core);
    fake.next_pid = 1001;
    table.now = 2000;
    add_record(0x0a000001, 0x01010101, 2000);
    add_record(0x0a000002, 0x01010101, 1990);
    // The moment of the death decides the wording. Child 900 is collected before the stop's flush,
    // when the records are still in the table; child 1001 is collected after writer 1002, which
    // has taken them by then.
    if (c.before_handover) {
      core.flush.dumping = 1;
      core.children.started(child_kind::dump, 900);
      fake.waits = {{900, killed(SIGKILL), 0}, {0, 0, 0}, {1002, exited(0), 0}, {1001, exited(0), 0}};
    } else {
      fake.waits = {{0, 0, 0}, {1002, exited(0), 0}, {1001, killed(SIGKILL), 0}};
    }
    forget_logs();
    // The result follows the last writer, which ended well in both cases; the loss of a dump child
    // does not turn it false, and nothing needs to be spooled.
    EXPECT_TRUE(write_log_final(core));
    EXPECT_TRUE(has_sys(LOG_ERR, c.line));
    EXPECT_EQ(table.olistsize, 2u) << "every record went to the last writer";
    EXPECT_EQ(core.children.writepid, 1002);
    EXPECT_EQ(core.flush.dumping, 0);
    EXPECT_EQ(spooled_records(), 0u);
  }
}

}  // namespace
