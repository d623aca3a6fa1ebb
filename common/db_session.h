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
#pragma once

#include <dbi/dbi.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/database.h"
#include "common/db_statements.h"
#include "common/pending_record.h"

enum class db_status {
  ok,
  init_failed,       // libdbi found no driver (logged)
  connect_failed,    // no connection (logged)
  statement_failed,  // a statement failed; see error
};

class db_session final : public sql_quoter {
 public:
  // Initialises libdbi and connects with the configuration's values;
  // "mysql" driver, options host, username, password, dbname (an empty value
  // is left to the driver's default; an empty database name fails). Logs the
  // failure at LOG_INFO and sets status.
  static std::unique_ptr<db_session> open(const config& conf, db_status& status);
  // A further connection on the same library instance, which stays until
  // the last connection on it goes (the driver's shutdown ends the client
  // library for every connection). Null when it cannot connect.
  std::unique_ptr<db_session> sibling(const config& conf);
  ~db_session() override;
  db_session(const db_session&) = delete;
  db_session& operator=(const db_session&) = delete;

  // "select * from staff" into staff(), in the order returned (the first
  // row that holds an address wins);
  // invalid rows are skipped with a log line. False when the query fails.
  bool read_staff(std::string* error);
  const std::vector<staffnetwork>& staff() const { return staff_; }

  // True when writer_progress can be used, creating it when it is missing
  // and the account may; else false with the reason in error.
  bool progress_table_ready(const config& conf, std::string& error);
  // Warns, once a process, of a user or vgroups that is not transactional.
  void warn_if_not_transactional(const config& conf);
  // Marks in stored (one flag a record) the records that writer_progress
  // names, committed by an earlier writer that was killed, or whose commit
  // went unanswered, before the spool could say so; found counts them.
  // False with the reason in error (a failed query is logged).
  bool find_committed(const std::vector<pending_record>& records, std::vector<bool>& stored, size_t& found,
                      std::string& error);
  // Drops the progress rows of origins that no spool names any more.
  bool forget_origins(const std::vector<std::string_view>& origins, std::string* error);

  // One statement; false with the driver's message and error number.
  bool execute(const std::string& statement, std::string* error = nullptr, int* code = nullptr);
  bool quote(std::string& out, const char* text) override;
  dbi_conn handle() const { return connection_->handle(); }

 private:
  db_session(std::shared_ptr<db_library> library, std::unique_ptr<db_connection> connection)
      : library_(std::move(library)), connection_(std::move(connection)) {}
  std::shared_ptr<db_library> library_;  // goes after the connection
  std::unique_ptr<db_connection> connection_;
  std::vector<staffnetwork> staff_;
};
