// The statements of a compaction run, built from values the run has already
// checked: numbers are formatted as numbers, and every text (always a date
// that came from the server) arrives here quoted by the driver. Pure, so
// the exact statements can be tested without a server.
//
// Dates travel as 14-digit texts YYYYMMDDhhmmss rendered by the database
// (date_format(..., '%Y%m%d%H%i%S') on MySQL, strftime on SQLite); compared
// byte by byte they order as the times do. In a statement a date is the
// dialect's literal of it (date_literal, db_dialect.h), quoted. Where the
// dialects differ the texts come from their table (db_dialect.h).
#pragma once

#include <optional>
#include <string>

#include "common/db/db_dialect.h"

inline const db_dialect& MYSQL_DIALECT = dialect_of(db_driver::mysql);

// True for exactly 14 decimal digits.
bool is_date14(const char* text);

// "traf" followed by YYYYMM of the span top; empty unless top is a 14-digit
// date, so nothing else can reach the table name.
std::optional<std::string> archive_table_name(const char* top);

// The rows of user in one span: lower <= timeto < upper, both quoted dates.
// A span cut into pieces for a cluster's write-set limits takes a range of
// addresses at a time: addresses is then the condition on ip that follows
// the bounds (" and ip>=... and ip<...", or " and ip is null"), empty for
// the whole span.
struct span_bounds {
  std::string quoted_lower;
  std::string quoted_upper;
  std::string addresses;
};

// The addresses of the span, in order (a missing one first), each with its
// number of rows ("size").
std::string sql_span_addresses(const span_bounds& span);
// The condition on ip of a piece from first to before next, both quoted
// (next empty: to the end); first empty: the rows without an address.
std::string sql_address_range(const std::string& quoted_first, const std::string& quoted_next);

std::string sql_user_size();
// The database's now (local time) less actuality hours; with quoted_now, that
// date literal less actuality hours.
std::string sql_actual_date(int actuality, const db_dialect& dialect = MYSQL_DIALECT,
                            const std::string& quoted_now = "");
// The quoted date less minter minutes.
std::string sql_bottom_limit(const std::string& quoted_date, int minter, const db_dialect& dialect = MYSQL_DIALECT);
// Oldest timeto of user.
std::string sql_user_start(const db_dialect& dialect = MYSQL_DIALECT);
// Of the span: its rows ("size"), its addresses ("addresses", a missing
// address counting as one) and its latest timeto, the span top ("date").
std::string sql_span_summary(const span_bounds& span, const db_dialect& dialect = MYSQL_DIALECT);
std::string sql_create_archive(const std::string& table, const db_dialect& dialect = MYSQL_DIALECT);
// One row per address and protocol of the span into table, with the sums of
// cin and cout and the span top as timeto.
std::string sql_archive_span(const std::string& table, const std::string& quoted_top, const span_bounds& span);
std::string sql_delete_span(const span_bounds& span);
