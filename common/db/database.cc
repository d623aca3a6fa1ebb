/*
 * Wraps libdbi's instance, connection and result handles so that each is released by its owner's
 * destructor, and adds helpers that split a server list and test a server's readiness. A
 * connection is created from a library instance, given its options and then connected; after that
 * query() yields a result whose rows are stepped with next_row() and read by field name. A handle
 * that could not be had stays null, and the methods test for it before calling libdbi. Failures
 * show in return values, and the connection supplies their text.
 */
#include "common/db/database.h"

#include <cstdlib>
#include <strings.h>

db_library::db_library() { drivers_ = dbi_initialize_r(nullptr, &inst_); }

db_library::~db_library() {
  if (inst_ != nullptr) dbi_shutdown_r(inst_);
}

db_result::~db_result() {
  if (result_ != nullptr) dbi_result_free(result_);
}

// Frees the rows held so far before taking the other's handle, and leaves the other null so that
// its destructor does not free the same rows. Without the self test, a self-move would free the
// handle and then lose it.
db_result& db_result::operator=(db_result&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) dbi_result_free(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

bool db_result::next_row() { return result_ != nullptr && dbi_result_next_row(result_) != 0; }

const char* db_result::text(const char* field) const {
  if (result_ == nullptr || dbi_result_field_is_null(result_, field) != 0) return nullptr;
  // The string belongs to the result, so a caller that needs it longer must copy it before the
  // result is freed.
  return dbi_result_get_string(result_, field);
}

long long db_result::number(const char* field) const {
  return result_ == nullptr ? 0 : dbi_result_get_as_longlong(result_, field);
}

bool db_result::is_null(const char* field) const {
  return result_ == nullptr || dbi_result_field_is_null(result_, field) != 0;
}

bool db_result::is_text(const char* field) const {
  return result_ != nullptr && dbi_result_get_field_type(result_, field) == DBI_TYPE_STRING;
}

unsigned long long db_result::affected_rows() const {
  return result_ == nullptr ? 0 : dbi_result_get_numrows_affected(result_);
}

unsigned long long db_result::row_count() const {
  return result_ == nullptr ? 0 : dbi_result_get_numrows(result_);
}

db_connection::db_connection(const db_library& library, const char* driver) {
  if (library.instance() != nullptr) conn_ = dbi_conn_new_r(driver, library.instance());
}

db_connection::~db_connection() {
  if (conn_ != nullptr) dbi_conn_close(conn_);
}

bool db_connection::set_option(const char* key, const std::string& value) {
  return conn_ != nullptr && dbi_conn_set_option(conn_, key, value.c_str()) == 0;
}

bool db_connection::set_option(const char* key, int value) {
  return conn_ != nullptr && dbi_conn_set_option_numeric(conn_, key, value) == 0;
}

bool db_connection::set_server(const server_address& where) {
  if (!where.host.empty() && !set_option("host", where.host)) return false;
  if (where.port != 0 && !set_option("port", where.port)) return false;
  return where.socket.empty() || set_option("mysql_unix_socket", where.socket);
}

// libdbi answers 0 for a connection made and a negative number otherwise.
bool db_connection::connect() { return conn_ != nullptr && dbi_conn_connect(conn_) == 0; }

db_result db_connection::query(const std::string& sql) {
  if (conn_ == nullptr) return db_result();
  return db_result(dbi_conn_query(conn_, sql.c_str()));
}

bool db_connection::quote_into(std::string& out, const char* text) {
  if (conn_ == nullptr) return false;
  char* quoted = nullptr;
  // The driver allocates the quoted copy, so both ways out free it. A length of 0 means failure,
  // since even an empty text yields its two quote marks.
  size_t length = dbi_conn_quote_string_copy(conn_, text, &quoted);
  if (length == 0 || quoted == nullptr) {
    free(quoted);
    return false;
  }
  out.append(quoted, length);
  free(quoted);
  return true;
}

std::optional<std::string> db_connection::quote(const std::string& text) {
  std::string out;
  // Passed as a C string, so a text with a NUL inside is quoted only up to that NUL.
  if (!quote_into(out, text.c_str())) return std::nullopt;
  return out;
}

std::string db_connection::error() const {
  if (conn_ == nullptr) return "no connection";
  const char* message = nullptr;
  dbi_conn_error(conn_, &message);
  return message != nullptr && *message != '\0' ? message : "unknown error";
}

int db_connection::error_number(const char** message) const {
  *message = nullptr;
  return conn_ == nullptr ? 0 : dbi_conn_error(conn_, message);
}

std::vector<std::string> server_addresses(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t comma = list.find(',', at);
    std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t first = name.find_first_not_of(" \t");
    size_t last = name.find_last_not_of(" \t");
    // For " a, ,b" the pieces are " a", " " and "b": the first is trimmed to "a", the second has
    // no non-blank character and is skipped, and the result is "a", "b".
    if (first != std::string::npos) out.push_back(name.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (out.empty()) out.emplace_back();
  return out;
}

namespace {

// The value of the one row of a SHOW ... LIKE, empty when there is none.
bool show_value(db_connection& connection, const char* statement, std::string& value, std::string& error) {
  db_result result = connection.query(statement);
  if (!result) {
    error = connection.error();
    return false;
  }
  value.clear();
  if (result.next_row()) {
    const char* text = result.text("Value");
    // Copied here because the result, and the text with it, is freed on return.
    if (text != nullptr) value = text;
  }
  return true;
}

}  // namespace

server_state check_server(db_connection& connection) {
  server_state state;
  std::string value;
  // SHOW works on a node that is not ready, where a select would be refused.
  if (!show_value(connection, "show global variables like 'wsrep_on'", value, state.reason)) return state;
  // When no row came back the value is empty, which compares unequal to ON, so such a server
  // counts as a plain one.
  state.galera = strcasecmp(value.c_str(), "ON") == 0;
  if (!state.galera) {
    state.ready = true;
    return state;
  }
  // A failed query returns with galera true and ready still false, the driver's message being the
  // reason.
  if (!show_value(connection, "show global status like 'wsrep_ready'", value, state.reason)) return state;
  state.ready = strcasecmp(value.c_str(), "ON") == 0;
  if (!state.ready) state.reason = "cluster node not ready (wsrep_ready " + (value.empty() ? "unknown" : value) + ")";
  return state;
}
