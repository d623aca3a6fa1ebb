// The writer's connection to the billing database: one libdbi connection
// (database.h) opened in the writer child for one write, the staff map read
// through it, and the statements on writer_progress, the table that names
// the records committed (origin and seq ranges, pending_record.h) so that a
// record is never committed twice.
//
// A database of an older installation may hold only `user`, `vgroups` and
// `staff`: the writer creates `writer_progress` (as packaging/schema.sql
// defines it) when its account may, and otherwise logs what to load and
// stores nothing, so the records wait in the spool. A `user` or `vgroups`
// that is not transactional (MyISAM) cannot commit a row with its charge:
// a writer process warns of it once.
//
// With dbdriver sqlite3 the connection is to the SQLite file that
// mysqldatabase names (sqlite_file.h): a new or empty file is given the
// schema, and the steps only a server has (column widths, engines, Galera)
// are skipped.
#pragma once

#include <dbi/dbi.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/db/database.h"
#include "common/db/db_statements.h"
#include "common/records/flush_mark.h"
#include "common/records/pending_record.h"

// What flush_progress holds of one agent (packaging/schema.sql).
struct flush_note {
  bool found = false;
  flush_id started;  // the latest flush of which a writer committed records
  flush_id done;     // the latest flush whose writer committed all it took
};

enum class db_status {
  ok,
  init_failed,       // libdbi found no driver (logged)
  connect_failed,    // no connection (logged)
  statement_failed,  // a statement failed; see error
};

// The server's answer to a transaction that lost against another one and
// was rolled back whole: an InnoDB deadlock, or on a Galera node a
// certification failure or a transaction aborted by a replicated one.
constexpr int ER_LOCK_DEADLOCK = 1213;
// A lock held longer than innodb_lock_wait_timeout by another transaction:
// only the statement was undone; under heavy contention on a cluster it
// passes like a conflict.
constexpr int ER_LOCK_WAIT_TIMEOUT = 1205;

class db_session final : public sql_quoter {
 public:
  // Initialises libdbi and connects with the configuration's values;
  // "mysql" driver, options host, username, password, dbname (an empty value
  // is left to the driver's default; an empty database name fails). With
  // several servers in serveraddress they are tried in order, and the first
  // that answers and is ready (check_server, database.h) is used. Logs the
  // failure at LOG_INFO and sets status.
  // With dbdriver sqlite3, the file of mysqldatabase instead (sqlite_file.h).
  static std::unique_ptr<db_session> open(const config& conf, db_status& status);
  // A further connection to the same server on the same library instance
  // (never to an SQLite file, whose writers take turns at its one lock), which stays until
  // the last connection on it goes (the driver's shutdown ends the client
  // library for every connection). Null when it cannot connect.
  std::unique_ptr<db_session> sibling(const config& conf);
  // A session over a connection another program made (the report's, as
  // its own account), whose library the caller keeps until the session
  // goes; for the reads of a session, never a write.
  static std::unique_ptr<db_session> over(std::unique_ptr<db_connection> connection, const config& conf);
  db_connection& connection() { return *connection_; }
  ~db_session() override;
  db_session(const db_session&) = delete;
  db_session& operator=(const db_session&) = delete;

  // "select * from staff" into staff() and, for the IPv6 rows, staff6(), in
  // reverse of the order returned: the lookup takes the first row of the
  // list that holds an address, so of overlapping networks the row the
  // server returns last wins. The statement has no "order by": the order is
  // the server's (for the table of packaging/schema.sql, the order the rows
  // were inserted in). Invalid rows are skipped with a log line. False when
  // the query fails, with *table_missing true when the server has no table
  // staff (a database without the schema).
  bool read_staff(std::string* error, bool* table_missing = nullptr);
  const std::vector<staffnetwork>& staff() const { return staff_; }
  const std::vector<staffnetwork6>& staff6() const { return staff6_; }

  // With IPv6 networks in the configuration or an IPv6 record among those
  // to store, whether the columns of `user` that take addresses and labels
  // hold IPv6 texts (ip and remote 45 characters, mask 49). A column too
  // narrow is logged, with what to apply (upgrade-ipv6.sql), and nothing is
  // stored: the records wait in the spool. True when neither holds (no
  // statement then). False with the reason in error.
  bool columns_hold_ipv6(const config& conf, const std::vector<pending_record>& records, std::string& error);

  // True when writer_progress can be used, creating it when it is missing
  // and the account may; else false with the reason in error.
  bool progress_table_ready(const config& conf, std::string& error);
  // Warns, once a process, of a user or vgroups that is not transactional.
  void warn_if_not_transactional(const config& conf);
  // Marks in stored (one flag a record) the records that writer_progress
  // names, committed by an earlier writer that was killed, or whose commit
  // went unanswered, before the spool could say so; found counts them.
  // On a cluster node the reads are causal (wsrep_sync_wait): a commit that
  // an earlier writer made on another node, which may have died with it,
  // is seen here once the cluster holds it. False with the reason in error
  // (a failed query is logged).
  bool find_committed(const std::vector<pending_record>& records, std::vector<bool>& stored, size_t& found,
                      std::string& error);
  // Drops the progress rows of origins that no spool names any more. A
  // delete that lost against another transaction (on a cluster node, a
  // write set from another node) is tried again, FORGET_TRIES times in
  // all: a row it leaves would stay for good.
  static constexpr int FORGET_TRIES = 5;
  // With done, the same transaction notes done's flush as done for its
  // agent in flush_progress (flush_notes_ready first).
  bool forget_origins(const std::vector<std::string_view>& origins, std::string* error,
                      const flush_mark* done = nullptr);

  // True when flush_progress can be used, creating it when it is missing and
  // the account may, and holds a row for the agent; else false with the
  // reason in error: the write goes on without its notes, and a reader who
  // adds the dump file may count the flush's records twice.
  bool flush_notes_ready(const config& conf, const std::string& agent, std::string& error);
  // The statement that notes mark's flush as started (a batch of its
  // writer's committed) for its agent; false when quoting fails.
  bool started_note(const flush_mark& mark, std::string& out);

  // The ranges of seq that writer_progress names for origin.
  bool progress_ranges(std::string_view origin, std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                       std::string& error);
  // The agent's row of flush_progress; found false when it has none (no
  // writer of it noted a flush yet). False with the reason in error, and
  // table_missing when there is no flush_progress.
  bool read_flush_note(const std::string& agent, flush_note& note, std::string& error, bool* table_missing = nullptr);

  // One statement; false with the driver's message and error number.
  bool execute(const std::string& statement, std::string* error = nullptr, int* code = nullptr);
  bool quote(std::string& out, const char* text) override;
  dbi_conn handle() const { return connection_->handle(); }
  // The server of serveraddress this session stores on, and whether it is
  // a node of a Galera cluster.
  const std::string& server() const { return host_; }
  bool galera() const { return galera_; }
  const db_dialect& dialect() const { return *dialect_; }

 private:
  bool sqlite_progress_table_ready(const config& conf, std::string& error);
  bool read_committed(const std::map<std::string_view, std::vector<size_t>>& by_origin,
                      const std::vector<pending_record>& records, std::vector<bool>& stored, size_t& found,
                      std::string& error);
  db_session(std::shared_ptr<db_library> library, std::unique_ptr<db_connection> connection, std::string host,
             bool galera, const db_dialect& dialect)
      : library_(std::move(library)), connection_(std::move(connection)), host_(std::move(host)), galera_(galera),
        dialect_(&dialect) {}
  std::shared_ptr<db_library> library_;  // goes after the connection
  std::unique_ptr<db_connection> connection_;
  std::string host_;
  bool galera_ = false;
  const db_dialect* dialect_;
  std::vector<staffnetwork> staff_;
  std::vector<staffnetwork6> staff6_;
};
