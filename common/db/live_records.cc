/*
 * Combines an agent's dump file with the database so that a record is not counted both as live and
 * as stored. read_live_records reads the file's header, opens a read transaction, and lets
 * live_rule compare the file's flush with the writer's note. A stale file is read again until a
 * deadline; otherwise the staff map is loaded and the remaining lines become rows, less the
 * pending ones already committed. The header and the records come from the same open stream, so
 * the rule chosen fits the lines it is applied to.
 */
#include "common/db/live_records.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "common/base/ipv6.h"

// Stale is tested first, so the later lines can rely on neither mark being past the dump. With
// flush 3.7 in the dump and 3.7 started, done at 3.7 gives active_only, while done at 3.6 gives
// active_and_uncommitted.
live_count live_rule(const flush_id& dump, const flush_note& note) {
  if (!dump.valid() || !note.found) return live_count::active_and_pending;
  if (note.started > dump || note.done > dump) return live_count::stale;
  if (note.started < dump) return live_count::active_and_pending;
  return note.done == dump ? live_count::active_only : live_count::active_and_uncommitted;
}

// inet_pton yields network byte order, the form staff_index compares in. Text that parses as
// neither IPv4 nor IPv6 ends as unowned, like an empty one.
uint32_t live_account(const std::string& local, const staff_index& staff, bool* owned) {
  uint32_t vg_id = 0;
  bool found = false;
  in_addr v4;
  ipv6_address v6;
  if (!local.empty() && inet_pton(AF_INET, local.c_str(), &v4) == 1)
    found = staff.find(v4.s_addr, vg_id);
  else if (!local.empty() && parse_ipv6_address(local, v6))
    found = staff.find6(v6, vg_id);
  if (owned != nullptr) *owned = found;
  return found ? vg_id : 0;
}

namespace {

std::string id_text(const flush_id& id) { return std::to_string(id.run) + "." + std::to_string(id.serial); }

// Opens the file and reads its header; false when it cannot be opened. A
// header that does not parse leaves its reason in why.
bool header_of(const std::string& path, std::ifstream& in, dump_header& header, std::string& why) {
  in = std::ifstream(path);
  // The caller reads errno after a false return to tell a missing file from other failures, so
  // nothing that may change errno belongs in between.
  if (!in) return false;
  why.clear();
  read_dump_header(in, header, why);
  return true;
}

bool ranges_hold(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t seq) {
  for (const auto& [low, high] : ranges)
    if (seq >= low && seq <= high) return true;
  return false;
}

}  // namespace

// With 5 bad lines but only two problems kept, the text ends in "(first; second; ...)", the dots
// standing for the lines without a reason.
std::string live_bad_lines_message(const std::string& path, const dump_tally& tally) {
  if (tally.bad_lines == 0) return {};
  std::string text = "dump file " + path + ": " + std::to_string(tally.bad_lines) + " bad lines skipped (";
  for (size_t i = 0; i < tally.problems.size(); ++i) text += (i != 0 ? "; " : "") + tally.problems[i];
  if (tally.bad_lines > tally.problems.size()) text += "; ...";
  return text + ")";
}

live_status read_live_records(db_session& session, const config& conf, const std::string& path, int wait_ms,
                              live_reading& out, std::string& message) {
  out = live_reading{};
  // Set once, before the loop, so all rereads share one wait. The steady clock keeps it unaffected
  // by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::string error;
  // The file whose header was read: a rename puts a new dump in place, it
  // never changes the one open here.
  std::ifstream in;
  for (;;) {
    std::string why;
    const bool there = header_of(path, in, out.header, why);
    if (!there && errno != ENOENT) {
      message = "cannot open dump file " + path + ": " + strerror(errno);
      return live_status::unreadable;
    }
    if (there && !why.empty()) {
      message = "dump file " + path + ": " + why + "; is it an agent's dump file?";
      return live_status::bad_file;
    }
    // Every statement of the transaction reads the same snapshot.
    if (session.dialect().server && !session.execute("set transaction isolation level repeatable read", &error)) {
      message = "database statement failed: " + error;
      return live_status::db_failed;
    }
    // MySQL applies the isolation level set above to the next transaction and refuses the change
    // inside one, so the transaction must begin after it.
    if (!session.execute(session.dialect().begin_read, &error)) {
      message = "database statement failed: " + error;
      return live_status::db_failed;
    }
    auto fail = [&](live_status status, std::string text) {
      session.execute("rollback");
      message = std::move(text);
      return status;
    };
    // No dump file: the agent holds no record (or keeps no dump).
    if (!there) return live_status::ok;
    if (out.header.version >= DUMP_VERSION) {
      bool table_missing = false;
      if (!session.read_flush_note(out.header.mark.agent, out.note, error, &table_missing))
        return fail(live_status::db_failed,
                    table_missing ? "table flush_progress is missing: load " + std::string(session.dialect().schema_file) +
                                        " into database " + conf.mysqldatabase
                                  : "database statement failed: " + error);
    }
    out.rule = live_rule(out.header.mark.id, out.note);
    if (out.rule != live_count::stale) break;
    // Ends the snapshot as well: a further pass inside it would see the same old flush note.
    session.execute("rollback");
    // A later flush's writer has stored records the file still shows: its
    // dump comes in place soon after (the dump child and the writer start
    // together), so wait for the file to name another flush.
    const flush_id seen = out.header.mark.id;
    bool newer = false;
    // Polls every 50 ms for a flush that differs from the one seen. With wait_ms 0 the loop does
    // not run, and a stale file is reported at once.
    while (!newer && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      newer = dump_file_flush(path) != seen;
    }
    if (!newer) {
      message = "dump file " + path + " is older than the database: the writer of " + out.header.mark.agent +
                " stored records of flush " + id_text(out.note.started) + ", the file shows flush " + id_text(seen) +
                " and no newer one came; is the agent's dump child at work?";
      return live_status::stale;
    }
    ++out.rereads;
  }

  std::vector<std::pair<uint64_t, uint64_t>> committed;
  // Only a writer still at work needs the ranges; under the other rules the pending lines are all
  // kept or all left out.
  if (out.rule == live_count::active_and_uncommitted &&
      !session.progress_ranges(out.header.mark.origin, committed, error)) {
    session.execute("rollback");
    message = "database statement failed: " + error;
    return live_status::db_failed;
  }
  bool staff_missing = false;
  if (!session.read_staff(&error, &staff_missing)) {
    session.execute("rollback");
    message = staff_missing ? "table staff is missing: load " + std::string(session.dialect().schema_file) +
                                  " into database " + conf.mysqldatabase
                            : "database statement failed: " + error;
    return live_status::db_failed;
  }
  const staff_index staff(session.staff(), session.staff6());

  read_dump_records(in, out.header.version, conf,
                    [&](const dump_record& r) {
                      // Active lines pass straight through; only pending ones are checked against
                      // the database. If the committed ranges hold (5, 7), pending number 6 is
                      // just counted in pending_committed, while 8 becomes a row.
                      if (r.pending) {
                        if (out.rule == live_count::active_only) {
                          ++out.pending_committed;
                          return;
                        }
                        if (out.rule == live_count::active_and_uncommitted && ranges_hold(committed, r.seq)) {
                          ++out.pending_committed;
                          return;
                        }
                      }
                      live_row row;
                      row.account = live_account(r.local, staff, &row.owned);
                      row.local = r.local;
                      row.remote = r.remote;
                      row.proto = r.proto;
                      row.bytes_in = r.bytes;
                      row.bytes_out = r.bytesout;
                      row.when = r.when;
                      row.pending = r.pending;
                      out.rows.push_back(std::move(row));
                    },
                    out.tally);
  // Tested before the end line, so that a failed read is reported as such and not as a file cut
  // short. Rows gathered so far stay in out, so callers must go by the status.
  if (in.bad()) {
    session.execute("rollback");
    message = "cannot read dump file " + path + ": " + strerror(errno);
    return live_status::unreadable;
  }
  // The end line is demanded only from DUMP_VERSION on; an older dump is accepted without one.
  if (out.header.version >= DUMP_VERSION && !out.tally.ended) {
    session.execute("rollback");
    message = "dump file " + path + " has no end line: it was cut short; " + std::to_string(out.tally.active) +
              " active and " + std::to_string(out.tally.pending) + " pending records read";
    return live_status::bad_file;
  }
  return live_status::ok;
}
