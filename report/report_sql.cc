/*
 * Builds the report's SQL as text, from the inside out: branch sums one table, sql_report joins
 * the branches, sums them again, ranks the result and wraps it in the final select. Values are
 * spliced into the text rather than bound, so the checks at the top of sql_report must run before
 * anything is built. An empty string means refusal, and callers must test for it before running
 * the statement.
 */
#include "report/report_sql.h"

#include <algorithm>

namespace {

// Checks the characters and the length, not that the text is a real address. No quote can pass, so
// the host can stand between quotes in the statement.
bool host_text_ok(const std::string& host) {
  return !host.empty() && host.size() <= 45 &&
         host.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
}

bool civil_ok(const civil_time& t) {
  return t.year >= 1000 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
         t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// The key's expression over a table's columns.
std::string key_expression(report_key key, const db_dialect& dialect) {
  switch (key) {
    case report_key::account: return "vg_id";
    case report_key::host: return "ip";
    case report_key::protocol: return "protnum";
    case report_key::day: return fill(dialect.day_of, {"timeto"});
    case report_key::hour: return fill(dialect.hour_of, {"timeto"});
  }
  return "vg_id";
}

// For example, a count of 2 with the prefix t. gives t.k0, t.k1.
std::string key_list(size_t count, const char* prefix = "") {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? ", " : "") + std::string(prefix) + "k" + std::to_string(i);
  return out;
}

std::string branch(const std::string& table, bool archived, const report_query& q, const std::string& where,
                   const db_dialect& dialect) {
  std::string sql = "select ";
  for (size_t i = 0; i < q.by.size(); ++i) sql += key_expression(q.by[i], dialect) + " as k" + std::to_string(i) + ", ";
  sql += "coalesce(sum(cin),0) as cin, coalesce(sum(cout),0) as cout, count(*) as n, ";
  sql += archived ? "1" : "0";
  sql += " as archived from " + table + where + " group by ";
  // Groups by column position, which saves repeating the key expressions but needs the keys to
  // stay the first columns of the select.
  for (size_t i = 0; i < q.by.size(); ++i) sql += (i ? ", " : "") + std::to_string(i + 1);
  return sql;
}

}  // namespace

std::vector<archive_month> archives_in_period(const std::vector<archive_month>& archives, const report_period& period) {
  std::vector<archive_month> out;
  for (const archive_month& m : archives) {
    const civil_time start{m.year, m.month, 1, 0, 0, 0};
    const civil_time end = m.month < 12 ? civil_time{m.year, m.month + 1, 1, 0, 0, 0} : civil_time{m.year + 1, 1, 1, 0, 0, 0};
    // Both ranges are half-open, so a period that ends on 1 March at 00:00 takes February's table
    // and not March's.
    if (start < period.to && period.from < end) out.push_back(m);
  }
  std::sort(out.begin(), out.end(),
            [](const archive_month& a, const archive_month& b) { return a.year != b.year ? a.year < b.year : a.month < b.month; });
  // unique removes only neighbours, so the sort must come first. A month left in twice would have
  // its table counted twice.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const archive_month& a, const archive_month& b) { return a.year == b.year && a.month == b.month; }),
            out.end());
  return out;
}

std::string sql_report(const report_query& q, const std::vector<archive_month>& archives, const db_dialect& dialect) {
  if (q.by.empty() || q.by.size() > REPORT_KEYS_MAX) return {};
  if (!civil_ok(q.period.from) || !civil_ok(q.period.to) || !(q.period.from < q.period.to)) return {};
  if (q.host && !host_text_ok(*q.host)) return {};
  std::string where = " where timeto>='" + civil_text(q.period.from) + "' and timeto<'" + civil_text(q.period.to) + "'";
  if (q.account) where += " and vg_id=" + std::to_string(*q.account);
  if (q.host) where += " and ip='" + *q.host + "'";

  std::string rows = branch("user", false, q, where, dialect);
  for (const archive_month& m : archives) {
    const std::string name = archive_table_name(m);
    // The name goes into the statement unquoted, so it must read back as an archive name; one bad
    // month refuses the whole report.
    if (!parse_archive_table_name(name)) return {};
    // Plain union would drop equal rows, and two archives with the same key and sums would then
    // count once.
    rows += " union all " + branch(name, true, q, where, dialect);
  }

  const size_t n = q.by.size();
  const std::string keys = key_list(n);
  // The groups of the period, with the bytes in of their first key's value.
  std::string groups = "select " + keys +
                       ", sum(cin) as bin, sum(cout) as bout, sum(n) as recs, max(archived) as arch, "
                       "sum(sum(cin)) over (partition by k0) as first_in from (" +
                       rows + ") r group by " + keys;
  // Ranked by that, the totals over every group.
  std::string ranked = "select g.*, dense_rank() over (order by first_in desc, k0) as place, "
                       "sum(bin) over () as tin, sum(bout) over () as tout, sum(recs) over () as trecs, "
                       "count(*) over () as tgroups, max(arch) over () as tarch from (" +
                       groups + ") g";
  auto text = [&](const std::string& e) { return fill(dialect.as_text, {e}); };
  std::string sql = "select ";
  for (size_t i = 0; i < n; ++i) sql += text("t.k" + std::to_string(i)) + " as k" + std::to_string(i) + ", ";
  sql += text("t.bin") + " as bytes_in, " + text("t.bout") + " as bytes_out, " + text("t.recs") + " as records, " +
         text("t.arch") + " as archived, ";
  const auto account = std::find(q.by.begin(), q.by.end(), report_key::account);
  // NULL keeps the column in place, so the result has the same columns after the keys whether or
  // not account is one of them.
  sql += account != q.by.end() ? text("v.c_limit") : std::string("NULL");
  sql += " as c_limit, " + text("t.tin") + " as total_in, " + text("t.tout") + " as total_out, " + text("t.trecs") +
         " as total_records, " + text("t.tgroups") + " as total_groups, " + text("t.tarch") + " as total_archived from (" +
         ranked + ") t";
  // A left join, so that an account without a vgroups row keeps its group. It comes after the
  // ranking and cannot alter the sums.
  if (account != q.by.end())
    sql += " left join vgroups v on v.vg_id=t.k" + std::to_string(account - q.by.begin());
  // place numbers the values of the first key, not the rows: top 2 by account, day keeps every day
  // of two accounts.
  if (q.top) sql += " where t.place<=" + std::to_string(*q.top);
  // Orders by the inner columns of t, not by the text columns of the same names, so account 9
  // sorts before 10.
  sql += q.top ? " order by t.place" + std::string(n > 1 ? ", t.k1" : "") : " order by " + key_list(n, "t.");
  if (q.top && n == 1) sql += " limit " + std::to_string(*q.top);
  return sql;
}

// A count gives one row even for an unknown account, so absence reads as 0 and not as an empty
// result.
std::string sql_account_rows(uint32_t account) {
  return "select count(*) as size from vgroups where vg_id=" + std::to_string(account);
}
