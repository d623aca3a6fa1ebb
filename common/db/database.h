// libdbi with its MySQL or SQLite 3 driver, each handle owned by one object: the library
// instance, a connection, the rows of a statement. The compactor and the
// agents' database session (db_session.h) both reach the database through
// these. Statements are sent whole (no printf expansion by the library);
// texts that enter them go through quote(), so the driver escapes them.
#pragma once

#include <dbi/dbi.h>

#include <optional>
#include <string>
#include <vector>

#include "common/db/server_address.h"

// The library instance with its drivers loaded from the default directory.
class db_library {
 public:
  db_library();
  ~db_library();
  db_library(const db_library&) = delete;
  db_library& operator=(const db_library&) = delete;

  // What dbi_initialize_r returned: the number of drivers loaded, 0 or less
  // when the library found none.
  int drivers() const { return drivers_; }
  dbi_inst instance() const { return inst_; }

 private:
  dbi_inst inst_ = nullptr;
  int drivers_ = 0;
};

// The rows of one statement; freed with the object.
class db_result {
 public:
  db_result() = default;
  explicit db_result(dbi_result result) : result_(result) {}
  ~db_result();
  db_result(db_result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  db_result& operator=(db_result&& other) noexcept;
  db_result(const db_result&) = delete;
  db_result& operator=(const db_result&) = delete;

  explicit operator bool() const { return result_ != nullptr; }
  bool next_row();
  // Null for an SQL NULL or a field that is not there.
  const char* text(const char* field) const;
  long long number(const char* field) const;
  // True for an SQL NULL (and a field that is not there).
  bool is_null(const char* field) const;
  // True when the column holds text.
  bool is_text(const char* field) const;
  unsigned long long affected_rows() const;
  unsigned long long row_count() const;

 private:
  dbi_result result_ = nullptr;
};

// One connection of a library instance, which must outlive it, through
// the named driver ("mysql" or "sqlite3").
class db_connection {
 public:
  explicit db_connection(const db_library& library, const char* driver = "mysql");
  ~db_connection();
  db_connection(const db_connection&) = delete;
  db_connection& operator=(const db_connection&) = delete;

  // False when the library has no such driver.
  bool created() const { return conn_ != nullptr; }
  // False when the driver refuses the option.
  bool set_option(const char* key, const std::string& value);
  bool set_option(const char* key, int value);
  // The driver's options "host", "port" and "mysql_unix_socket" for where
  // (only those it holds, so the client library's defaults stand for the
  // rest); false when the driver refuses one.
  bool set_server(const server_address& where);
  // True when connected.
  bool connect();

  // Null result when the statement failed; error() then says why.
  db_result query(const std::string& sql);
  // The text as an SQL string literal, quotes included; empty on failure.
  std::optional<std::string> quote(const std::string& text);
  // The same appended to out; false on failure.
  bool quote_into(std::string& out, const char* text);
  // The driver's message of the last failure, "unknown error" when it has
  // none.
  std::string error() const;
  // The driver's number of the last failure, with its message (null when
  // it has none).
  int error_number(const char** message) const;

  dbi_conn handle() const { return conn_; }

 private:
  dbi_conn conn_ = nullptr;
};

// The servers of a "serveraddress" value: the comma-separated names in
// order, blanks around each dropped, empty ones skipped. A value without a
// comma is one server, as it always was; an empty value gives one empty
// name, which leaves the choice to the client library.
std::vector<std::string> server_addresses(const std::string& list);

// Whether a connected server may take the writes. A node of a Galera
// cluster (wsrep_on) is ready only while wsrep_ready is ON: a node that lost
// the primary component, or is still joining, refuses statements or would
// store what the cluster does not hold. A plain server is always ready.
struct server_state {
  bool ready = false;
  bool galera = false;
  std::string reason;  // why it is not ready
};
server_state check_server(db_connection& connection);
