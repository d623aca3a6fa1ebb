// A dump file added to the database as the report reads them: the writer's
// notes in flush_progress, and the reader's choice of the dump's records
// that the database does not hold yet, on both databases.
#include "common/db/live_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/records/dump_file.h"
#include "common/writer/writer.h"
#include "tests/db/writer_fixture.h"

namespace {

using namespace writer_test;

class LiveRecords : public both_drivers {
 protected:
  void SetUp() override {
    both_drivers::SetUp();
    sql("delete from flush_progress");
    sql("insert into staff values ('10.0.0.0/24', 17)");
    sql("insert into vgroups (vg_id, c_limit) values (17, 100000)");
    mark.agent = flush_agent_name("gw", configuration->dumpname);
    mark.id = {1767225600000000, 4};
    mark.origin = std::string(32, 'c');
  }

  // The dump of flush mark: active still collecting, pending handed over.
  void dump(const std::vector<const ipdata*>& active, std::vector<ipdata>& pending) {
    std::vector<pending_record> handed;
    for (size_t i = 0; i < pending.size(); ++i) handed.push_back({&pending[i], mark.origin, i + 1});
    ASSERT_TRUE(write_dump_file(configuration->dumpname, 0640, mark, active, handed, *configuration, at_1020).ok);
  }

  // What a reading counts: bytes in per account of the rows of user and the
  // dump's records, in one transaction.
  std::map<uint32_t, uint64_t> totals(live_reading& live, live_status want = live_status::ok) {
    db_status status = db_status::ok;
    std::unique_ptr<db_session> reader = db_session::open(*configuration, status);
    EXPECT_NE(reader, nullptr);
    std::string message;
    EXPECT_EQ(read_live_records(*reader, *configuration, configuration->dumpname, 300, live, message), want) << message;
    std::map<uint32_t, uint64_t> out;
    if (want != live_status::ok) {
      last_message = message;
      return out;
    }
    for (const live_row& r : live.rows) out[r.account] += r.bytes_in;
    for (const std::string& row : rows(*reader, "select vg_id, cin from user")) {
      const size_t bar = row.find('|');
      out[static_cast<uint32_t>(std::stoul(row.substr(0, bar)))] += std::stoull(row.substr(bar + 1));
    }
    reader->execute("commit");
    return out;
  }

  flush_mark mark;
  std::string last_message;
};
INSTANTIATE_BOTH_DRIVERS(LiveRecords);

// Through the life of one flush (its dump in place, its writer at work, its
// writer done) each record counts once; a dump older than the database
// fails with a message; and the writer notes the flush with its rows.
TEST_P(LiveRecords, EachRecordCountsOnceThroughAFlush) {
  const ipdata active = record("10.0.0.7", "8.8.8.8", 50, 5);
  std::vector<ipdata> handed = {record("10.0.0.5", "8.8.8.8", 900, 10), record("1.1.1.1", "10.0.0.6", 300, 0)};
  dump({&active}, handed);
  const std::map<uint32_t, uint64_t> truth = {{17, 1250}};

  // Nothing stored yet, no note: every line counts.
  live_reading live;
  EXPECT_EQ(totals(live), truth);
  EXPECT_EQ(live.rule, live_count::active_and_pending);
  EXPECT_EQ(live.rows.size(), 3u);
  EXPECT_FALSE(live.note.found);

  // The writer at work, one batch of two committed (as its note and its
  // progress rows say, with the row and the charge).
  sql("insert into flush_progress values ('" + mark.agent + "', 1767225600000000, 4, 1767225600000000, 3)");
  sql("insert into writer_progress values ('" + mark.origin + "', 1, 1)");
  sql("insert into user values ('10.0.0.5', 900, 10, '2001-03-15 10:15:00', '2001-03-15 10:20:00', 6, "
      "'10.0.0.0/24', '8.8.8.8', 0, 0, 17)");
  EXPECT_EQ(totals(live), truth);
  EXPECT_EQ(live.rule, live_count::active_and_uncommitted);
  EXPECT_EQ(live.pending_committed, 1u);
  sql("delete from user");
  sql("delete from writer_progress");
  sql("delete from flush_progress");

  // The writer itself: its batches note the flush as started, and once every
  // record is in, as done, and its progress rows go.
  std::vector<ipdata> mine = handed;
  table_of table(mine);
  store_options options;
  options.batch_records = 1;
  options.clock = at_1020;
  options.mark = &mark;
  store_result stored = store_records(table.heads, 2, *configuration, options);
  ASSERT_EQ(stored.status, store_status::ok);
  EXPECT_EQ(one(*admin, "select started_run, started_serial, done_run, done_serial from flush_progress"),
            "1767225600000000|4|1767225600000000|4");
  EXPECT_EQ(one(*admin, "select count(*) from writer_progress"), "0");
  EXPECT_EQ(totals(live), truth);
  EXPECT_EQ(live.rule, live_count::active_only);
  EXPECT_EQ(live.pending_committed, 2u);
  EXPECT_EQ(one(*admin, "select c_limit from vgroups"), "98800");

  // Within a run the note only goes forward; a new run takes it over, even
  // one numbered lower (the clock set back before the agent's start).
  std::string note;
  ASSERT_TRUE(admin->started_note(flush_mark{mark.agent, {mark.id.run, 3}, mark.origin}, note));
  sql(note);
  EXPECT_EQ(one(*admin, "select started_run, started_serial from flush_progress"), "1767225600000000|4");
  ASSERT_TRUE(admin->started_note(flush_mark{mark.agent, {mark.id.run - 10, 1}, mark.origin}, note));
  sql(note);
  EXPECT_EQ(one(*admin, "select started_run, started_serial from flush_progress"), "1767225599999990|1");
  sql("update flush_progress set started_run = 1767225600000000, started_serial = 4");

  // A later flush's writer stored records this dump still shows: the reading
  // waits for a newer dump, then fails.
  sql("update flush_progress set started_serial = 5");
  totals(live, live_status::stale);
  EXPECT_EQ(last_message, "dump file " + configuration->dumpname + " is older than the database: the writer of " + mark.agent +
                              " stored records of flush 1767225600000000.5, the file shows flush "
                              "1767225600000000.4 and no newer one came; is the agent's dump child at work?");
}

// No dump file: the agent holds no record, and the rows alone count.
TEST_P(LiveRecords, WithoutADumpFileTheRowsAloneCount) {
  live_reading live;
  EXPECT_TRUE(totals(live).empty());
  EXPECT_TRUE(live.rows.empty());
}

}  // namespace
