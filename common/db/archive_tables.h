// The compactor's monthly archive tables, trafYYYYMM: the one rule of their
// names, for the compactor that makes them and the report that reads them.
// A span's rows go into the table of its top's month with the top as their
// timeto, so every row of trafYYYYMM has a timeto inside month YYYYMM.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/db/db_dialect.h"

struct archive_month {
  int year = 0;   // 1000 to 9999
  int month = 0;  // 1 to 12
};

// "traf" followed by the year's four digits and the month's two.
std::string archive_table_name(archive_month month);

// The month of a name of exactly the form trafYYYYMM (a month 01 to 12);
// empty for any other name, so no other table of the database is read as
// an archive.
std::optional<archive_month> parse_archive_table_name(std::string_view name);

// The names of the database's tables that may be archives (column "name"):
// information_schema on a server, sqlite_master in a file. Each name still
// goes through parse_archive_table_name.
std::string sql_archive_candidates(const db_dialect& dialect);
