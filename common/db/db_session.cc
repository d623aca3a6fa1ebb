/*
 * Opens the connection to the billing database and runs the checks and bookkeeping statements that
 * surround a write. Opening yields either the first server of the list that is ready or an SQLite
 * file, and the dialect kept from then on decides which checks run and how a missing table is
 * recognised. The reads fill the staff lists and mark records already committed, so that the
 * caller can leave those out. Two small tables carry state between processes: seq ranges committed
 * per origin, and the latest flush started and done per agent. Their readiness checks come before
 * the statements that use them, since those do not create a missing table. Failures come back as
 * false or null with a reason, and callers go by the return value.
 */
#include "common/db/db_session.h"

#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include "common/base/debug_log.h"
#include "common/db/server_choice.h"
#include "common/db/progress_table.h"
#include "common/db/sqlite_file.h"

namespace {

// The server's answers to a statement on a table that is not there, and on
// one the account has no right to (which it gives for a missing table too
// when the account has no right to it at all).
constexpr int ER_TABLEACCESS_DENIED = 1142;
constexpr int ER_NO_SUCH_TABLE = 1146;

// A text from the database, made safe for a log line.
std::string printable(const char* text) {
  // A NULL column arrives as a null pointer, and is shown as the word NULL instead of being read.
  if (text == nullptr) return "NULL";
  std::string out;
  for (const char* p = text; *p != '\0' && out.size() < 40; ++p)
    out.push_back(static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7f ? '?' : *p);
  // Tests the input's length, so a text of exactly 40 bytes gets no dots and one of 41 is cut to
  // 40 and followed by "...": the result is at most 43 characters.
  if (strlen(text) > 40) out += "...";
  return out;
}

// The connection holds only its latest error, so this is called right after the statement that
// failed, before another one runs on the same connection.
std::string failure_text(const db_connection& connection) {
  const char* message = nullptr;
  connection.error_number(&message);
  return message != nullptr ? message : "unknown error";
}

// The SQLite file of mysqldatabase, given the schema when it holds no
// table; null with the reason when it cannot be opened or made.
std::unique_ptr<db_connection> connect_file(const db_library& library, const config& conf, std::string& reason) {
  auto connection = std::make_unique<db_connection>(library, "sqlite3");
  // The object exists even when the driver could not be loaded; this test tells a missing package
  // apart from a file that cannot be opened.
  if (!connection->created()) {
    reason = "no sqlite3 driver (install libdbd-sqlite3)";
    return nullptr;
  }
  // The file and the busy time-out are options of the connection, so they are set before connect;
  // the schema check further down needs the open connection.
  if (!set_sqlite_file(*connection, conf.mysqldatabase, SQLITE_BUSY_TIMEOUT_MS, reason)) return nullptr;
  if (!connection->connect()) {
    reason = connection->error();
    return nullptr;
  }
  bool made = false;
  if (!ready_sqlite_file(*connection, conf.mysqldatabase, made, reason)) return nullptr;
  // Only a file that was just given the schema is announced; one that already had tables passes
  // silently.
  if (made) sys_log(LOG_NOTICE, "gave database file %s the schema\n", conf.mysqldatabase.c_str());
  return connection;
}

}  // namespace

// Passes through three stages: the library, the connection, the session object. A failure in
// either of the first two logs, sets status and returns null, so status tells the caller which one
// it was.
std::unique_ptr<db_session> db_session::open(const config& conf, db_status& status) {
  // Shared, not owned by one session, because sibling hands the same instance to further sessions
  // and it has to outlast the last of their connections.
  auto library = std::make_shared<db_library>();
  if (library->drivers() <= 0) {
    sys_log(LOG_INFO, "Lib Dbi interface initialization failed. Errno : %d\n", library->drivers());
    status = db_status::init_failed;
    return nullptr;
  }
  const db_dialect& dialect = dialect_of(conf.dbdriver);
  const std::vector<std::string> servers = server_addresses(conf.serveraddress);
  const bool listed = servers.size() > 1;
  // A single server's reason stands alone; those of a list are each named.
  std::string reason;
  ready_server chosen;
  std::string host;
  if (dialect.server) {
    // The first callback makes one attempt for server i, the second receives the reason when that
    // server is passed over. Both write to locals of this function by reference, so they are of
    // use only during this call.
    chosen = connect_first_ready(
        servers.size(),
        [&](size_t i) {
          server_try attempt;
          attempt.connection =
              connect_server(*library, conf, servers[i], listed, {conf.mysqluser, conf.mysqlpassword}, attempt.reason);
          return attempt;
        },
        [&](size_t i, const std::string& why) {
          if (!listed) {
            reason = why;
            return;
          }
          sys_log(LOG_WARNING, "database server %s passed over: %s\n", servers[i].c_str(), why.c_str());
          // Reasons of a list are joined for the one error line below: servers a and b failing
          // with x and y give "a: x; b: y".
          if (!reason.empty()) reason += "; ";
          reason += servers[i] + ": " + why;
        });
    // The index is meaningful only when a connection was made, hence the test before servers is
    // read with it.
    if (chosen.connection != nullptr) host = servers[chosen.index];
  } else {
    chosen.connection = connect_file(*library, conf, reason);
    // With SQLite the file name stands where a server's address would, so log lines that print
    // server() name the file.
    host = conf.mysqldatabase;
  }
  if (chosen.connection == nullptr) {
    sys_log(LOG_INFO, "Connection to database failed.\nCheck connection parameters in %s",
            conf.source.empty() ? "/etc/billing.conf" : conf.source.c_str());
    sys_log(LOG_ERR, "database connection: %s\n", reason.c_str());
    status = db_status::connect_failed;
    return nullptr;
  }
  status = db_status::ok;
  return std::unique_ptr<db_session>(
      new db_session(std::move(library), std::move(chosen.connection), host, chosen.galera, dialect));
}

std::unique_ptr<db_session> db_session::sibling(const config& conf) {
  // On the same server: a write's batches are stored where its spool was
  // checked.
  if (!dialect_->server) return nullptr;
  std::string reason;
  std::unique_ptr<db_connection> connection =
      connect_server(*library_, conf, host_, server_addresses(conf.serveraddress).size() > 1,
                     {conf.mysqluser, conf.mysqlpassword}, reason);
  if (connection == nullptr) {
    DBG(DBG_ERROR, "no further database connection: %s\n", reason.c_str());
    return nullptr;
  }
  // Copies the shared pointer to the library, while host, galera flag and dialect are taken over
  // from this session. The staff lists are not: the new session starts with empty ones.
  return std::unique_ptr<db_session>(new db_session(library_, std::move(connection), host_, galera_, *dialect_));
}

std::unique_ptr<db_session> db_session::over(std::unique_ptr<db_connection> connection, const config& conf) {
  if (connection == nullptr) return nullptr;
  // No library is held here (null), so the caller's must outlive the session. With galera false,
  // find_committed sets no wsrep variable on such a connection, and the host is the configured
  // text as it stands, even if it is a list.
  return std::unique_ptr<db_session>(
      new db_session(nullptr, std::move(connection), conf.serveraddress, false, dialect_of(conf.dbdriver)));
}

// Members go in reverse order of declaration, so the connection closes before this session's hold
// on the library is released.
db_session::~db_session() = default;

// Any result is dropped at once, so this suits statements whose rows do not matter. error and code
// are written only on failure: after a success they still hold what an earlier call left there.
bool db_session::execute(const std::string& statement, std::string* error, int* code) {
  if (connection_->query(statement)) return true;
  const char* message = nullptr;
  int number = connection_->error_number(&message);
  if (error != nullptr) *error = message != nullptr ? message : "unknown error";
  if (code != nullptr) *code = number;
  DBG(DBG_ERROR, "statement failed (%d): %s\n", number, message != nullptr ? message : "");
  return false;
}

bool db_session::quote(std::string& out, const char* text) { return connection_->quote_into(out, text); }

bool db_session::read_staff(std::string* error, bool* table_missing) {
  // Cleared before the query, so a failed read leaves both lists empty and not filled from an
  // earlier call.
  staff_.clear();
  staff6_.clear();
  db_result result = connection_->query("select * from staff");
  if (!result) {
    if (error != nullptr) *error = failure_text(*connection_);
    const char* message = nullptr;
    const int code = connection_->error_number(&message);
    // A server is recognised by its error number, SQLite by the message text, as its general error
    // code does not single out a missing table.
    if (table_missing != nullptr)
      *table_missing = dialect_->server ? code == ER_NO_SUCH_TABLE
                                        : message != nullptr && strstr(message, "no such table") != nullptr;
    return false;
  }
  while (result.next_row()) {
    const char* net_mask = result.is_text("net_mask") ? result.text("net_mask") : nullptr;
    // A NULL vg_id is passed on as -1 and not as 0, the value under which records of no staff
    // network are stored.
    long long vg_id = result.is_null("vg_id") ? -1 : result.number("vg_id");
    staffnetwork n;
    staffnetwork6 n6;
    // IPv4 is tried first. Only a text that fails there and contains ':' goes to the IPv6 parser,
    // so the colon also decides which form the warning names.
    if (parse_staff_net(net_mask, vg_id, n)) {
      staff_.push_back(n);
    } else if (net_mask != nullptr && strchr(net_mask, ':') != nullptr) {
      if (parse_staff_net6(net_mask, vg_id, n6))
        staff6_.push_back(n6);
      else
        sys_log(LOG_WARNING, "staff entry %s of vg_id %lld is not a network a:b::/n, skipped\n",
                printable(net_mask).c_str(), vg_id);
    } else {
      sys_log(LOG_WARNING, "staff entry %s of vg_id %lld is not a network a.b.c.d/n, skipped\n",
              printable(net_mask).c_str(), vg_id);
    }
  }
  // Each row goes in front of those read before it and the lookup takes the
  // first match, so of overlapping networks the row the server returns last
  // wins: billing databases are ordered for that rule.
  std::reverse(staff_.begin(), staff_.end());
  std::reverse(staff6_.begin(), staff6_.end());
  return true;
}

bool db_session::columns_hold_ipv6(const config& conf, const std::vector<pending_record>& records,
                                   std::string& error) {
  // An SQLite column holds a text of any length whatever its declared width.
  if (!dialect_->server) return true;
  // The configuration is asked first; the records are scanned only when it has no IPv6 networks,
  // and the scan stops at the first IPv6 record.
  if (!accounts_ipv6(conf) &&
      std::none_of(records.begin(), records.end(), [](const pending_record& p) { return p.record->ipv6; }))
    return true;
  struct column_need {
    const char* name;
    long long width;
  };
  // 45 is the longest text of an IPv6 address, the form that ends in a dotted IPv4 part. A mask
  // may add "/128", four more characters: 45 + 4 = 49.
  static constexpr column_need NEEDS[] = {{"ip", 45}, {"mask", 49}, {"remote", 45}};
  // A column that is not of a character type has no maximum length; coalesce turns that NULL into
  // 0, which counts as too narrow.
  db_result result = connection_->query(
      "select column_name as name, cast(coalesce(character_maximum_length, 0) as signed) as width "
      "from information_schema.columns where table_schema = database() and table_name = 'user' "
      "and column_name in ('ip', 'mask', 'remote') order by column_name");
  if (!result) {
    error = failure_text(*connection_);
    sys_log(LOG_ERR, "database statement failed: %s\n", error.c_str());
    return false;
  }
  bool wide = true;
  while (result.next_row()) {
    const char* name = result.text("name");
    const long long width = result.number("width");
    for (const column_need& need : NEEDS) {
      if (name == nullptr || strcmp(name, need.name) != 0 || width >= need.width) continue;
      sys_log(LOG_ERR,
              "column user.%s of database %s holds %lld characters, too few for IPv6 (%lld): apply "
              "upgrade-ipv6.sql to it; the records wait in the spool\n",
              need.name, conf.mysqldatabase.c_str(), width, need.width);
      // Each narrow column is logged, but error keeps the first one only. With ip and remote both
      // too short, the ordering by name makes it user.ip.
      if (wide) error = std::string("column user.") + need.name + " too narrow for IPv6";
      wide = false;
    }
  }
  return wide;
}

bool db_session::progress_table_ready(const config& conf, std::string& error) {
  if (!dialect_->server) return sqlite_progress_table_ready(conf, error);
  int code = 0;
  // "limit 0" reads no row: the statement succeeds exactly when the table exists and the account
  // may select from it.
  if (execute("select 1 from writer_progress limit 0", &error, &code)) return true;
  // Any other failure, such as a lost connection, says nothing about the table, so no creation is
  // tried.
  if (code != ER_NO_SUCH_TABLE && code != ER_TABLEACCESS_DENIED) return false;
  std::string create_error;
  if (execute(WRITER_PROGRESS_TABLE, &create_error)) {
    sys_log(LOG_NOTICE, "created table writer_progress in database %s\n", conf.mysqldatabase.c_str());
    return true;
  }
  DBG(DBG_ERROR, "cannot create writer_progress: %s\n", create_error.c_str());
  sys_log(LOG_ERR, "table writer_progress is missing: load schema.sql into database %s\n",
          conf.mysqldatabase.c_str());
  // error still holds the probe's message; the reason the creation failed went to the debug log
  // only.
  return false;
}

// A file of an older installation, or one made by hand, may hold only user,
// vgroups and staff: it is used as it is, writer_progress added.
bool db_session::sqlite_progress_table_ready(const config& conf, std::string& error) {
  // Asks the catalogue because a count gives a row in either case, 0 for a missing table, so a
  // failed query here is a real error and not the sign of a missing table.
  db_result r = connection_->query("select count(*) as size from sqlite_master where type='table' and "
                                   "name='writer_progress'");
  if (!r) {
    error = failure_text(*connection_);
    return false;
  }
  if (r.next_row() && r.number("size") > 0) return true;
  // Lets go of the finished read before the table is created on the same connection.
  r = db_result();
  if (!execute(WRITER_PROGRESS_TABLE_SQLITE, &error)) {
    sys_log(LOG_ERR, "table writer_progress is missing: load schema-sqlite.sql into database %s\n",
            conf.mysqldatabase.c_str());
    return false;
  }
  sys_log(LOG_NOTICE, "created table writer_progress in database %s\n", conf.mysqldatabase.c_str());
  return true;
}

void db_session::warn_if_not_transactional(const config& conf) {
  // A writer child stores once and ends: once a process is once a write.
  static bool checked = false;
  // The flag is shared by all sessions of the process and is set before the query, so a failed
  // query is not repeated either. SQLite returns without setting it.
  if (checked || !dialect_->server) return;
  checked = true;
  // The left join keeps a table whose engine the server does not list; its missing transactions
  // value then counts as 'NO', and it is reported as well.
  db_result result = connection_->query(
      "select t.table_name as name, coalesce(t.engine, 'unknown') as engine from information_schema.tables t "
      "left join information_schema.engines e on e.engine = t.engine "
      "where t.table_schema = database() and t.table_type = 'BASE TABLE' and t.table_name in ('user', 'vgroups') "
      "and coalesce(e.transactions, 'NO') <> 'YES' order by t.table_name");
  // Advice only: without an answer the write goes on.
  while (result.next_row()) {
    std::string name = printable(result.text("name"));
    std::string engine = printable(result.text("engine"));
    sys_log(LOG_WARNING,
            "table %s of database %s is not transactional (engine %s): a record's row and its charge "
            "cannot be committed together; convert it with ALTER TABLE %s ENGINE=InnoDB\n",
            name.c_str(), conf.mysqldatabase.c_str(), engine.c_str(), name.c_str());
  }
}

bool db_session::find_committed(const std::vector<pending_record>& records, std::vector<bool>& stored, size_t& found,
                                std::string& error) {
  // Grouped so that each origin costs one query, however many records share it. The keys are
  // views, not copies, so records must stay unchanged while the map is in use.
  std::map<std::string_view, std::vector<size_t>> by_origin;
  for (size_t i = 0; i < records.size(); ++i) by_origin[records[i].origin].push_back(i);
  // Each read waits until this node has applied what the cluster committed
  // before it; the batches that follow need no such wait.
  if (galera_ && !execute("set session wsrep_sync_wait=1", &error)) {
    sys_log(LOG_ERR, "database statement failed: %s\n", error.c_str());
    return false;
  }
  bool read = read_committed(by_origin, records, stored, found, error);
  if (galera_) {
    std::string reset_error;
    // Runs after a failed read too, so that the connection does not keep the wait. A failed reset
    // counts only when the read succeeded; otherwise the read's own error, the earlier cause, is
    // the one reported.
    if (!execute("set session wsrep_sync_wait=default", &reset_error) && read) {
      error = reset_error;
      sys_log(LOG_ERR, "database statement failed: %s\n", error.c_str());
      return false;
    }
  }
  return read;
}

bool db_session::progress_ranges(std::string_view origin, std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                 std::string& error) {
  ranges.clear();
  std::string query = "select first_seq, last_seq from writer_progress where origin=";
  // A string_view need not end in a NUL, which quote relies on, hence the temporary string.
  if (!quote(query, std::string(origin).c_str())) {
    error = "a value cannot be quoted";
    return false;
  }
  db_result result = connection_->query(query);
  if (!result) {
    error = failure_text(*connection_);
    sys_log(LOG_ERR, "database statement failed: %s\n", error.c_str());
    return false;
  }
  while (result.next_row())
    ranges.emplace_back(static_cast<uint64_t>(result.number("first_seq")),
                        static_cast<uint64_t>(result.number("last_seq")));
  return true;
}

bool db_session::read_committed(const std::map<std::string_view, std::vector<size_t>>& by_origin,
                                const std::vector<pending_record>& records, std::vector<bool>& stored, size_t& found,
                                std::string& error) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& [origin, members] : by_origin) {
    if (!progress_ranges(origin, ranges, error)) return false;
    for (const auto& [low, high] : ranges) {
      for (size_t i : members) {
        // Both ends of a range belong to it: 5 to 9 covers seq 5 and seq 9. Testing stored first
        // keeps found right when ranges overlap: with 1 to 10 and 8 to 12, seq 9 is counted once.
        // found is added to and never reset, so the caller sets its start value.
        if (stored[i] || records[i].seq < low || records[i].seq > high) continue;
        stored[i] = true;
        ++found;
      }
    }
  }
  return true;
}

namespace {

// "update flush_progress set <which>_run=R,<which>_serial=N where agent=K and
// the row holds another run or an earlier flush of this one": within a run
// the row only goes forward, and a new run takes it over whatever its
// number, so that one started after the clock was set back is not held
// below the run before it.
bool note_statement(const char* which, const flush_mark& mark, sql_quoter& quoter, std::string& out) {
  // Goes into the statement unquoted as part of a column name, so it must be a literal from the
  // code; the callers pass "started" and "done".
  const std::string w = which;
  const std::string run = std::to_string(mark.id.run);
  const std::string serial = std::to_string(mark.id.serial);
  out = "update flush_progress set " + w + "_run=" + run + "," + w + "_serial=" + serial + " where agent=";
  if (!quoter.quote(out, mark.agent.c_str())) return false;
  // With run 7, serial 3 in the row, a mark of 7/3 or 7/2 changes nothing, 7/4 moves it forward,
  // and 8/1 or 6/1 takes it over. A statement that matches no row still succeeds, so repeating a
  // note does no harm.
  out += " and (" + w + "_run<>" + run + " or " + w + "_serial<" + serial + ")";
  return true;
}

}  // namespace

bool db_session::started_note(const flush_mark& mark, std::string& out) {
  return note_statement("started", mark, *this, out);
}

bool db_session::flush_notes_ready(const config& conf, const std::string& agent, std::string& error) {
  int code = 0;
  if (dialect_->server) {
    if (!execute("select 1 from flush_progress limit 0", &error, &code)) {
      if (code != ER_NO_SUCH_TABLE && code != ER_TABLEACCESS_DENIED) return false;
      // Here the creation's message replaces the probe's in error, and nothing is logged: the
      // caller has the reason.
      if (!execute(FLUSH_PROGRESS_TABLE, &error)) return false;
      sys_log(LOG_NOTICE, "created table flush_progress in database %s\n", conf.mysqldatabase.c_str());
    }
  } else {
    db_result r = connection_->query("select count(*) as size from sqlite_master where type='table' and "
                                     "name='flush_progress'");
    if (!r) {
      error = failure_text(*connection_);
      return false;
    }
    const bool there = r.next_row() && r.number("size") > 0;
    r = db_result();
    if (!there) {
      if (!execute(FLUSH_PROGRESS_TABLE_SQLITE, &error)) return false;
      sys_log(LOG_NOTICE, "created table flush_progress in database %s\n", conf.mysqldatabase.c_str());
    }
  }
  // The notes are plain updates, which would succeed without effect if the agent had no row, so
  // the row is made here. An existing row keeps its values. In a new one the zeros let the first
  // mark with a run other than 0 match.
  std::string row = std::string(dialect_->insert_ignore) +
                    " flush_progress (agent, started_run, started_serial, done_run, done_serial) values (";
  if (!quote(row, agent.c_str())) {
    error = "a value cannot be quoted";
    return false;
  }
  row += ", 0, 0, 0, 0)";
  return execute(row, &error);
}

bool db_session::read_flush_note(const std::string& agent, flush_note& note, std::string& error, bool* table_missing) {
  // Reset first, so that a failure leaves an empty note and not that of an earlier call.
  note = flush_note{};
  if (table_missing != nullptr) *table_missing = false;
  std::string query = "select started_run, started_serial, done_run, done_serial from flush_progress where agent=";
  if (!quote(query, agent.c_str())) {
    error = "a value cannot be quoted";
    return false;
  }
  db_result result = connection_->query(query);
  if (!result) {
    const char* message = nullptr;
    const int code = connection_->error_number(&message);
    error = message != nullptr ? message : "unknown error";
    if (table_missing != nullptr)
      *table_missing = dialect_->server ? code == ER_NO_SUCH_TABLE : error.find("no such table") != std::string::npos;
    return false;
  }
  // No row is an answer, not an error: true with found false. Callers look at found before they
  // use the two flush ids.
  if (!result.next_row()) return true;
  note.found = true;
  note.started = {static_cast<uint64_t>(result.number("started_run")),
                  static_cast<uint64_t>(result.number("started_serial"))};
  note.done = {static_cast<uint64_t>(result.number("done_run")), static_cast<uint64_t>(result.number("done_serial"))};
  return true;
}

bool db_session::forget_origins(const std::vector<std::string_view>& origins, std::string* error,
                                const flush_mark* done) {
  // An empty list would give "in ()", which MySQL rejects. It also returns before done is looked
  // at, so no flush is noted without origins to delete.
  if (origins.empty()) return true;
  std::string statement = "delete from writer_progress where origin in (";
  for (size_t i = 0; i < origins.size(); ++i) {
    if (i != 0) statement.push_back(',');
    if (!quote(statement, std::string(origins[i]).c_str())) return false;
  }
  statement.push_back(')');
  std::string note;
  // Both texts are built before the loop, so a quoting failure ends the call before any
  // transaction is opened, and each try sends the same statements.
  if (done != nullptr && !note_statement("done", *done, *this, note)) return false;
  for (int tries = 1;; ++tries) {
    int code = 0;
    bool ok;
    if (note.empty()) {
      // Without a note the delete is a single statement and needs no explicit transaction.
      ok = execute(statement, error, &code);
    } else {
      // The rows go in the same transaction that says the flush is done, so
      // a reader finds the one or the other.
      ok = execute(dialect_->begin, error, &code);
      // The note runs only if the delete succeeded, so code and error belong to the first of the
      // two that failed.
      if (ok) ok = execute(statement, error, &code) && execute(note, error, &code);
      if (ok) {
        ok = execute("commit", error, &code);
      } else {
        // Called without error and code, so that those of the failed statement survive for the
        // test below. It is needed even when begin succeeded and only a lock wait ran out: the
        // server undoes just that statement then, and the transaction would stay open into the
        // next try.
        execute("rollback");
      }
    }
    if (ok) return true;
    // Only these two server errors are worth another try, and the fifth failure ends the loop.
    // SQLite's busy code is 5, neither of them, so with a file the first failure is final; its
    // wait has already happened inside the busy time-out.
    if ((code != ER_LOCK_DEADLOCK && code != ER_LOCK_WAIT_TIMEOUT) || tries == FORGET_TRIES) return false;
  }
}
