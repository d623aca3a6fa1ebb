/*
 * Converts between a month and its table name, such as traf202403, and gives the query that lists
 * candidate tables. The query's pattern also matches names like "traffic", which the parser turns
 * away.
 */
#include "common/db/archive_tables.h"

#include <cstdio>

std::string archive_table_name(archive_month month) {
  char name[16];
  // The remainders keep non-negative values within four and two digits, ten characters in all.
  snprintf(name, sizeof name, "traf%04d%02d", month.year % 10000, month.month % 100);
  return name;
}

std::optional<archive_month> parse_archive_table_name(std::string_view name) {
  if (name.size() != 10 || name.substr(0, 4) != "traf") return std::nullopt;
  int digits[6];
  for (size_t i = 0; i < 6; ++i) {
    const char c = name[4 + i];
    if (c < '0' || c > '9') return std::nullopt;
    digits[i] = c - '0';
  }
  archive_month month;
  month.year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  month.month = digits[4] * 10 + digits[5];
  // Years below 1000 are refused, so traf099912 fails although its shape fits.
  if (month.year < 1000 || month.month < 1 || month.month > 12) return std::nullopt;
  return month;
}

std::string sql_archive_candidates(const db_dialect& dialect) {
  if (dialect.server)
    return "select table_name as name from information_schema.tables where table_schema=database() "
           "and table_name like 'traf%'";
  return "select name from sqlite_master where type='table' and name like 'traf%'";
}
