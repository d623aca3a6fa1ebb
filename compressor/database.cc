/*
 * Wraps libdbi handles so that destructors release them and failure travels as a null handle. A
 * library instance yields connections, a connection yields results, and calls on a null handle
 * return false, null, 0 or an empty result instead of reaching libdbi. The library object must
 * outlive its connections, because its destructor shuts down the instance they were made from.
 */
#include "compressor/database.h"

#include <cstdlib>

db_library::db_library() { drivers_ = dbi_initialize_r(nullptr, &inst_); }

db_library::~db_library() {
  if (inst_ != nullptr) dbi_shutdown_r(inst_);
}

db_result::~db_result() {
  if (result_ != nullptr) dbi_result_free(result_);
}

db_result& db_result::operator=(db_result&& other) noexcept {
  if (this != &other) {
    // The handle held so far is freed first, and the source is emptied below, so one result is
    // never freed by two owners.
    if (result_ != nullptr) dbi_result_free(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

bool db_result::next_row() { return result_ != nullptr && dbi_result_next_row(result_) != 0; }

const char* db_result::text(const char* field) const {
  // SQL NULL comes back as a null pointer, which keeps it distinct from an empty string.
  if (result_ == nullptr || dbi_result_field_is_null(result_, field) != 0) return nullptr;
  return dbi_result_get_string(result_, field);
}

long long db_result::number(const char* field) const {
  return result_ == nullptr ? 0 : dbi_result_get_as_longlong(result_, field);
}

unsigned long long db_result::affected_rows() const {
  return result_ == nullptr ? 0 : dbi_result_get_numrows_affected(result_);
}

unsigned long long db_result::row_count() const {
  return result_ == nullptr ? 0 : dbi_result_get_numrows(result_);
}

db_connection::db_connection(const db_library& library) {
  if (library.instance() != nullptr) conn_ = dbi_conn_new_r("mysql", library.instance());
}

db_connection::~db_connection() {
  if (conn_ != nullptr) dbi_conn_close(conn_);
}

void db_connection::set_option(const char* key, const std::string& value) {
  if (conn_ != nullptr) dbi_conn_set_option(conn_, key, value.c_str());
}

bool db_connection::connect() { return conn_ != nullptr && dbi_conn_connect(conn_) == 0; }

db_result db_connection::query(const std::string& sql) {
  if (conn_ == nullptr) return db_result();
  return db_result(dbi_conn_query(conn_, sql.c_str()));
}

std::optional<std::string> db_connection::quote(const std::string& text) {
  if (conn_ == nullptr) return std::nullopt;
  char* quoted = nullptr;
  size_t length = dbi_conn_quote_string_copy(conn_, text.c_str(), &quoted);
  // The length includes the enclosing quotes: a 14-digit date gives 16 and an empty text 2, so 0
  // can only mean failure.
  if (length == 0 || quoted == nullptr) {
    free(quoted);
    return std::nullopt;
  }
  std::string out(quoted, length);
  free(quoted);
  return out;
}

std::string db_connection::error() const {
  if (conn_ == nullptr) return "no connection";
  const char* message = nullptr;
  dbi_conn_error(conn_, &message);
  return message != nullptr && *message != '\0' ? message : "unknown error";
}
