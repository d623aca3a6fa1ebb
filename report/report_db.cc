/*
 * Opens the report's database connection and turns the rows of its queries into the report's own
 * structures. open_report_database comes first and chooses between a local SQLite file and the
 * configured servers; the readers then run on that connection. Each returns false with a reason in
 * error when its query fails. read_report parses its figures strictly from text, so a malformed
 * one fails the report instead of counting as zero.
 */
#include "report/report_db.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/db/server_choice.h"
#include "common/db/sqlite_file.h"
#include "report/report_sql.h"

namespace {

template <typename T>
bool read_number(const char* text, T& out) {
  if (text == nullptr) return false;
  const char* end = text + strlen(text);
  // The whole text must be one number that fits T: from_chars stops early on 12.5 and sets ec for
  // an empty text or a value out of range, and each of these is refused.
  const auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

std::unique_ptr<db_connection> open_file(const db_library& library, const config& conf, std::string& reason) {
  auto db = std::make_unique<db_connection>(library, "sqlite3");
  if (!db->created()) {
    reason = "no sqlite3 driver in the database library (install libdbd-sqlite3)";
    return nullptr;
  }
  // A report reads what is there: it never makes a file.
  struct stat file {};
  if (conf.mysqldatabase.empty()) {
    reason = "no database file named in the configuration (mysqldatabase)";
    return nullptr;
  }
  // SQLite by default creates a missing file when it opens one, so a mistyped path has to be
  // caught before connect.
  if (stat(conf.mysqldatabase.c_str(), &file) != 0) {
    reason = "database file " + conf.mysqldatabase + ": " + strerror(errno);
    return nullptr;
  }
  if (!set_sqlite_file(*db, conf.mysqldatabase, SQLITE_BUSY_TIMEOUT_MS, reason)) return nullptr;
  if (!db->connect()) {
    reason = db->error();
    return nullptr;
  }
  return db;
}

}  // namespace

std::unique_ptr<db_connection> open_report_database(const db_library& library, const config& conf,
                                                    std::string& reason) {
  if (library.drivers() <= 0) {
    reason = "the database library found no driver";
    return nullptr;
  }
  if (conf.dbdriver == db_driver::sqlite3) return open_file(library, conf, reason);
  // reportuser and reportpassword go together; without reportuser, the
  // agents' account.
  const db_account account = conf.have_reportuser ? db_account{conf.reportuser, conf.reportpassword}
                                                  : db_account{conf.mysqluser, conf.mysqlpassword};
  const std::vector<std::string> servers = server_addresses(conf.serveraddress);
  const bool listed = servers.size() > 1;
  ready_server chosen = connect_first_ready(
      servers.size(),
      [&](size_t i) {
        server_try attempt;
        attempt.connection = connect_server(library, conf, servers[i], listed, account, attempt.reason);
        return attempt;
      },
      [&](size_t i, const std::string& why) {
        // Reasons pile up over the servers, as in "first: why; second: why", so reason must come
        // in empty. When only one server is configured its name is left out.
        if (!reason.empty()) reason += "; ";
        reason += listed ? servers[i] + ": " + why : why;
      });
  return std::move(chosen.connection);
}

bool list_archives(db_connection& db, const db_dialect& dialect, std::vector<archive_month>& out, std::string& error) {
  db_result rows = db.query(sql_archive_candidates(dialect));
  if (!rows) {
    error = db.error();
    return false;
  }
  while (rows.next_row()) {
    const char* name = rows.text("name");
    if (name == nullptr) continue;
    // The query gives candidates only; a table whose name the parser does not accept is passed
    // over. Months are appended to what out already holds.
    if (std::optional<archive_month> month = parse_archive_table_name(name)) out.push_back(*month);
  }
  return true;
}

bool account_exists(db_connection& db, uint32_t account, bool& exists, std::string& error) {
  db_result rows = db.query(sql_account_rows(account));
  // An unknown account is a row with size 0, so no row at all counts as a failure. The caller
  // needs the two apart: main exits with 1 for the failure and 2 for the unknown account.
  if (!rows || !rows.next_row()) {
    error = db.error();
    return false;
  }
  exists = rows.number("size") > 0;
  return true;
}

bool read_report(db_connection& db, const std::string& sql, report_result& result, std::string& error) {
  // result.by is input and stays as it is: it says how many key columns, k0 and then k1, are read
  // from each row. The rest is cleared so that old figures do not mix with new ones.
  result.groups.clear();
  result.totals = {};
  result.total_groups = 0;
  db_result rows = db.query(sql);
  if (!rows) {
    error = db.error();
    return false;
  }
  auto fail = [&](const char* column) {
    result.groups.clear();
    error = std::string("the database gave a value that is not a number in column ") + column;
    return false;
  };
  auto flag = [](const char* text) { return text != nullptr && strcmp(text, "0") != 0; };
  bool first = true;
  while (rows.next_row()) {
    report_group group;
    for (size_t i = 0; i < result.by.size(); ++i) {
      const std::string column = "k" + std::to_string(i);
      const char* key = rows.text(column.c_str());
      group.keys[i] = key != nullptr ? key : "";
    }
    if (!read_number(rows.text("bytes_in"), group.figures.bytes_in)) return fail("bytes_in");
    if (!read_number(rows.text("bytes_out"), group.figures.bytes_out)) return fail("bytes_out");
    if (!read_number(rows.text("records"), group.figures.records)) return fail("records");
    group.figures.from_archive = flag(rows.text("archived"));
    // A null limit is no error and leaves the group's field as it was made; any other text must be
    // a number.
    if (const char* limit = rows.text("c_limit")) {
      int64_t value = 0;
      if (!read_number(limit, value)) return fail("c_limit");
      group.c_limit = value;
    }
    // The totals are taken from the first row only. With no rows they stay at the zeros set above,
    // and the read still succeeds.
    if (first) {
      if (!read_number(rows.text("total_in"), result.totals.bytes_in)) return fail("total_in");
      if (!read_number(rows.text("total_out"), result.totals.bytes_out)) return fail("total_out");
      if (!read_number(rows.text("total_records"), result.totals.records)) return fail("total_records");
      if (!read_number(rows.text("total_groups"), result.total_groups)) return fail("total_groups");
      result.totals.from_archive = flag(rows.text("total_archived"));
      first = false;
    }
    result.groups.push_back(std::move(group));
  }
  return true;
}
