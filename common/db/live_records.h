// What an agent's dump file adds to the database for a reader who wants the
// traffic of now: the records still collecting (active) and those handed to
// a writer that has not committed them yet (pending), each charged to its
// account by the writer's staff rule, and each counted once beside the
// rows of `user`.
//
// The dump file names its flush F (dump_file.h), flush_progress the latest
// flush S whose writer committed records and the latest D whose writer
// committed them all (db_session.h). Read in the same transaction as the
// reader's own statements:
//   S < F             active and pending records count (F's writer has
//                     stored nothing yet)
//   S == F, D == F    only the active ones (the database holds the pending)
//   S == F, D < F     the active ones, and the pending ones writer_progress
//                     does not name (F's writer is at work)
//   S > F             the file is older than the database: a later flush's
//                     writer stored records it shows; it is read again
//                     once the next dump is in place, a bounded time, and
//                     else the reading fails
// A dump of the older kind, or one whose agent has no note, counts all of
// its lines. Records in the spool (a writer that failed) are in neither the
// dump nor the database until a later writer stores them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/db/db_session.h"
#include "common/records/dump_file.h"

enum class live_count {
  active_and_pending,
  active_and_uncommitted,
  active_only,
  stale,
};

// The rule above.
live_count live_rule(const flush_id& dump, const flush_note& note);

// One record that counts, as the report shows it.
struct live_row {
  uint32_t account = 0;   // vg_id of the local address; 0 when no staff network holds it
  bool owned = false;     // a staff network holds the local address
  std::string local;      // empty when the dump's columns do not tell it
  std::string remote;
  int proto = -1;         // -1 when not shown
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  time_t when = 0;        // when traffic was last counted for it
  bool pending = false;   // handed to a writer, not committed yet
};

// The account of a record's local address by the staff map (db_session.h);
// owned false, and 0, when no network holds it or there is no address.
uint32_t live_account(const std::string& local, const staff_index& staff, bool* owned);

struct live_reading {
  dump_header header;
  dump_tally tally;
  flush_note note;
  live_count rule = live_count::active_and_pending;
  std::vector<live_row> rows;
  uint64_t pending_committed = 0;  // pending lines left out: the database holds them
  int rereads = 0;                 // times the file was read again after it was found stale
};

enum class live_status {
  ok,           // rows read (none when there is no dump file: the agent holds no record)
  unreadable,   // the file cannot be opened or read
  bad_file,     // a header that does not parse, or no end line (a file cut short)
  stale,        // still older than the database after the wait
  db_failed,    // a statement failed
};

// Reads the dump file at path for the records that count, opening a read
// transaction on session (dialect's begin_read) that stays open for the
// caller's own statements, which see the same database: the caller commits
// (or rolls back) when done. wait_ms bounds the wait for a newer dump file.
// On a failure the transaction is rolled back and message says what
// happened (for standard error). Bad lines are skipped and counted in
// out.tally, not a failure.
live_status read_live_records(db_session& session, const config& conf, const std::string& path, int wait_ms,
                              live_reading& out, std::string& message);

// "dump file PATH: N bad lines skipped (line 3: why; ...)" for a reading
// with bad lines, else empty.
std::string live_bad_lines_message(const std::string& path, const dump_tally& tally);
