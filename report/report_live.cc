/*
 * Turns each live row that passes the query's filters into a group of one record and hands it to
 * merge_group, which adds it to the groups and totals.
 */
#include "report/report_live.h"

#include <cstdio>
#include <string>

#include "report/period.h"

namespace {

// merge_group compares keys as text, so these must match the database's key texts exactly, or one
// day would show as two groups.
std::string key_text(report_key key, const live_row& row, const civil_time& when) {
  char text[32];
  switch (key) {
    case report_key::account: return std::to_string(row.account);
    case report_key::host: return row.local;
    // A negative protocol gives an empty key.
    case report_key::protocol: return row.proto < 0 ? std::string() : std::to_string(row.proto);
    case report_key::day:
      snprintf(text, sizeof text, "%04d-%02d-%02d", when.year, when.month, when.day);
      return text;
    case report_key::hour:
      snprintf(text, sizeof text, "%04d-%02d-%02d %02d:00", when.year, when.month, when.day, when.hour);
      return text;
  }
  return {};
}

}  // namespace

size_t merge_live_rows(report_result& result, const std::vector<live_row>& rows, const report_query& query) {
  result.with_live = true;
  size_t taken = 0;
  for (const live_row& row : rows) {
    if (query.account && row.account != *query.account) continue;
    if (query.host && row.local != *query.host) continue;
    const civil_time when = local_civil(row.when);
    // The period is half-open: a row at exactly its end is left out.
    if (when < query.period.from || !(when < query.period.to)) continue;
    report_group group;
    for (size_t i = 0; i < query.by.size() && i < REPORT_KEYS_MAX; ++i) group.keys[i] = key_text(query.by[i], row, when);
    group.figures.bytes_in = row.bytes_in;
    group.figures.bytes_out = row.bytes_out;
    group.figures.records = 1;
    group.figures.live = true;
    merge_group(result, group);
    ++taken;
  }
  return taken;
}
