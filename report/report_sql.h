// The report's statements, built from values already checked: the period's
// bounds are times the report made from numbers, an account a number, a
// host an address text of hexadecimal digits, dots and colons alone (the
// options refuse anything else, and the builder refuses it again), archive
// tables names of the exact form trafYYYYMM made from a month. Pure, so the
// statements can be tested without a database.
//
// One statement a report: every table of the period under UNION ALL, each
// summed by the keys in its own branch (so the database never gathers the
// rows themselves, only each table's groups), the branches summed again in
// an outer GROUP BY, ranked, ordered and cut in the database. Window sums
// over the groups give the period's totals before the top-N cut.
//
// libdbi's SQLite 3 driver hangs on a SELECT that names a column whose
// name holds "from" (such as timefrom): no statement here selects one, and
// none of the names it gives its columns holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/db/archive_tables.h"
#include "common/db/db_dialect.h"
#include "report/period.h"
#include "report/report_rows.h"

struct report_query {
  std::vector<report_key> by;
  report_period period;
  std::optional<uint32_t> account;
  std::optional<std::string> host;
  std::optional<uint32_t> top;
};

// The archive months whose tables may hold rows of the period: those the
// period overlaps.
std::vector<archive_month> archives_in_period(const std::vector<archive_month>& archives, const report_period& period);

// The report's statement over user and the archives given. Its columns:
// k0 (and k1 with two keys), bytes_in, bytes_out, records, archived (1 when
// a group holds archive rows), c_limit (with account among the keys, NULL
// without a vgroups row), and on every row the totals of the period:
// total_in, total_out, total_records, total_groups, total_archived. All as
// text. Empty when a value is not what the builder takes (a host with
// other characters, a bad period, no key).
std::string sql_report(const report_query& query, const std::vector<archive_month>& archives,
                       const db_dialect& dialect);

// Whether vgroups holds the account (column "size": 0 or more).
std::string sql_account_rows(uint32_t account);
