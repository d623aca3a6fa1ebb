/*
 * Builds the SQL text of a compaction run and executes none of it. Values are pasted in as they
 * come, so callers must pass dates and addresses already quoted. The summary, address list,
 * archive insert and delete of a span share one condition, so they select by the same bounds and
 * the rows counted can be checked against the rows deleted.
 */
#include "compressor/compaction_sql.h"

#include <cstring>

#include "common/db/archive_tables.h"

namespace {

std::string date_text(const std::string& expression, const db_dialect& dialect) {
  return fill(dialect.date14, {expression});
}

// Half-open, so a row whose timeto equals a bound shared by two spans falls only in the younger
// one. The addresses text goes last and must bring its own leading " and".
std::string where(const span_bounds& span) {
  return " where timeto<" + span.quoted_upper + " and timeto>=" + span.quoted_lower + span.addresses;
}

}  // namespace

// Checks the form only: a month of 13 would pass.
bool is_date14(const char* text) {
  return text != nullptr && strlen(text) == 14 && strspn(text, "0123456789") == 14;
}

std::optional<std::string> archive_table_name(const char* top) {
  if (!is_date14(top)) return std::nullopt;
  const archive_month month{(top[0] - '0') * 1000 + (top[1] - '0') * 100 + (top[2] - '0') * 10 + (top[3] - '0'),
                            (top[4] - '0') * 10 + (top[5] - '0')};
  return ::archive_table_name(month);
}

std::string sql_user_size() { return "select count(*) as size from user"; }

std::string sql_actual_date(int actuality, const db_dialect& dialect, const std::string& quoted_now) {
  const std::string hours = std::to_string(actuality);
  return "select " +
         date_text(quoted_now.empty() ? fill(dialect.hours_ago, {hours}) : fill(dialect.hours_before, {quoted_now, hours}),
                   dialect) +
         " as date";
}

std::string sql_bottom_limit(const std::string& quoted_date, int minter, const db_dialect& dialect) {
  return "select " + date_text(fill(dialect.minutes_before, {quoted_date, std::to_string(minter)}), dialect) +
         " as date";
}

std::string sql_user_start(const db_dialect& dialect) {
  return "select " + date_text("min(timeto)", dialect) + " as date from user";
}

std::string sql_span_summary(const span_bounds& span, const db_dialect& dialect) {
  // count(distinct ip) skips nulls, so max(ip is null) adds 1 when some row has no address: two
  // addresses plus such rows give 3. Over no rows max is null, which coalesce turns into 0.
  return "select count(*) as size,count(distinct ip) + coalesce(max(ip is null),0) as addresses," +
         date_text("max(timeto)", dialect) + " as date from user" + where(span);
}

// The eight columns kept of a row of user, as wide as they are there (an
// IPv6 address, an IPv6 network's label). On MySQL InnoDB, because a failed
// span is rolled back as a whole, archive rows and deletions alike.
std::string sql_create_archive(const std::string& table, const db_dialect& dialect) {
  return fill(dialect.archive_table, {table});
}

// min() picks a value that one of the rows holds under any sql_mode,
// ONLY_FULL_GROUP_BY included.
std::string sql_archive_span(const std::string& table, const std::string& quoted_top, const span_bounds& span) {
  return "insert into " + table +
         " (ip,cin,cout,timefrom,timeto,protnum,mask,vg_id) select ip,sum(cin),sum(cout),min(timefrom)," +
         quoted_top + ",protnum,min(mask),min(vg_id) from user" + where(span) + " group by ip,protnum";
}

std::string sql_delete_span(const span_bounds& span) { return "delete from user" + where(span); }

std::string sql_span_addresses(const span_bounds& span) {
  // The order matters: run::cut ends each piece at the next address in this list.
  return "select ip,count(*) as size from user" + where(span) + " group by ip order by ip";
}

std::string sql_address_range(const std::string& quoted_first, const std::string& quoted_next) {
  // A comparison with null is never true, so no ip range can take in these rows.
  if (quoted_first.empty()) return " and ip is null";
  std::string out = " and ip>=" + quoted_first;
  if (!quoted_next.empty()) out += " and ip<" + quoted_next;
  return out;
}
