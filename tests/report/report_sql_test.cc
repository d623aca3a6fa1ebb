/*
 * Checks the report from the statement sent to the database to the finished text. First come the
 * choice of monthly archive tables and the SQL built by sql_report, which answers an empty string
 * to a query it refuses. Then groups are merged and ordered in memory, with totals kept apart from
 * the group list. Last, the merged groups are written as HTML, CSV and a table. The SQL is
 * searched for fragments and not compared whole, so unrelated parts may change.
 */
#include "report/report_sql.h"

#include <gtest/gtest.h>

#include "report/report_html.h"
#include "report/report_rows.h"
#include "report/report_text.h"

namespace {

const report_period MARCH{{2024, 3, 1, 0, 0, 0}, {2024, 4, 1, 0, 0, 0}};

// February counts for its last hour alone, while April is out because the period's end is
// exclusive. March 2023 shows that the year is compared too, and the second 2024-03 in the list
// must not be taken twice, which would count its traffic double.
TEST(ReportSql, ArchivesOfThePeriodOnly) {
  const std::vector<archive_month> listed{{2024, 1}, {2024, 2}, {2024, 3}, {2024, 4}, {2023, 3}, {2024, 3}};
  const std::vector<archive_month> taken = archives_in_period(listed, {{2024, 2, 29, 23, 0, 0}, {2024, 4, 1, 0, 0, 0}});
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(archive_table_name(taken[0]), "traf202402");
  EXPECT_EQ(archive_table_name(taken[1]), "traf202403");
}

// A name has to be lower-case traf, then exactly six digits with a month from 01 to 12; anything
// shorter, longer or trailed by other characters is no archive.
TEST(ReportSql, OnlyExactArchiveNames) {
  const std::pair<const char*, bool> names[] = {
      {"traf202403", true},  {"traf202412", true},    {"traf202413", false}, {"traf202400", false},
      {"traf20240", false},  {"traf2024031", false},  {"Traf202403", false}, {"traf2024-3", false},
      {"traf0999 1", false}, {"traf202403`;", false}, {"trafabcdef", false}, {"", false},
  };
  for (const auto& [name, archive] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_archive_table_name(name).has_value(), archive);
  }
}

// Every value from outside reaches the statement as a number or a checked
// literal: what the options refuse, the builder refuses again.
TEST(ReportSql, OutsideValuesAreChecked) {
  const db_dialect& mysql = dialect_of(db_driver::mysql);
  report_query q{{report_key::account}, MARCH, 17u, std::string("2001:db8::1"), 10u};
  const std::string sql = sql_report(q, {{2024, 3}}, mysql);
  EXPECT_NE(sql.find(" where timeto>='2024-03-01 00:00:00' and timeto<'2024-04-01 00:00:00' and vg_id=17 and "
                     "ip='2001:db8::1' group by 1"),
            std::string::npos)
      << sql;
  // Each archive month adds one more select to the union, with the same keys.
  EXPECT_NE(sql.find("union all select vg_id as k0, "), std::string::npos);
  EXPECT_NE(sql.find(" from traf202403 where"), std::string::npos);
  EXPECT_NE(sql.find(" left join vgroups v on v.vg_id=t.k0"), std::string::npos);
  // The limit goes by a computed place, which also sets the order of the rows.
  EXPECT_NE(sql.find(" where t.place<=10 order by t.place limit 10"), std::string::npos);
  EXPECT_EQ(sql.find("timefrom"), std::string::npos);
  EXPECT_EQ(sql.find("from_"), std::string::npos);

  for (const char* host : {"10.0.0.1'--", "10.0.0.1 or 1=1", "", "a\\b"}) {
    SCOPED_TRACE(host);
    q.host = host;
    EXPECT_EQ(sql_report(q, {}, mysql), "");
  }
  // Each refusal is tested alone: the bad value is taken back before the next one is set, or an
  // empty result would not show which value caused it.
  q.host.reset();
  q.period = {{2024, 3, 2, 0, 0, 0}, {2024, 3, 1, 0, 0, 0}};
  EXPECT_EQ(sql_report(q, {}, mysql), "");
  q.period = {{2024, 3, 1, 0, 0, 0}, {2024, 13, 1, 0, 0, 0}};
  EXPECT_EQ(sql_report(q, {}, mysql), "");
  q.period = MARCH;
  EXPECT_EQ(sql_report(q, {{2024, 13}}, mysql), "");
  q.by.clear();
  EXPECT_EQ(sql_report(q, {}, mysql), "");
}

// Both dialects have to give an hour key of the same shape: SQLite takes the first 13 characters,
// "2024-03-02 10", and appends ":00". Byte sums leave both as text, by concat or by appending an
// empty string. Without account among the keys, c_limit is NULL.
TEST(ReportSql, DialectsOfTheKeys) {
  const report_query q{{report_key::hour, report_key::protocol}, MARCH, {}, {}, {}};
  const std::string mysql = sql_report(q, {}, dialect_of(db_driver::mysql));
  EXPECT_NE(mysql.find("date_format(timeto,'%Y-%m-%d %H:00') as k0, protnum as k1"), std::string::npos) << mysql;
  EXPECT_NE(mysql.find("concat(t.bin) as bytes_in"), std::string::npos);
  EXPECT_NE(mysql.find("NULL as c_limit"), std::string::npos);
  EXPECT_NE(mysql.find(" order by t.k0, t.k1"), std::string::npos);
  const std::string sqlite = sql_report(q, {}, dialect_of(db_driver::sqlite3));
  EXPECT_NE(sqlite.find("substr(timeto,1,13)||':00' as k0"), std::string::npos) << sqlite;
  EXPECT_NE(sqlite.find("t.bin||'' as bytes_in"), std::string::npos);
}

report_group group(std::string k0, std::string k1, uint64_t in, bool archive = false) {
  report_group g;
  g.keys = {std::move(k0), std::move(k1)};
  g.figures.bytes_in = in;
  g.figures.bytes_out = 1;
  g.figures.records = 1;
  g.figures.from_archive = archive;
  return g;
}

// A second source's groups add into the database's and keep the totals.
TEST(ReportRows, MergeAndOrderLikeTheDatabase) {
  report_result r;
  r.by = {report_key::account, report_key::day};
  for (const report_group& g : {group("9", "2024-03-02", 50), group("10", "2024-03-01", 40, true),
                                group("10", "2024-03-02", 40), group("2", "2024-03-01", 70)})
    merge_group(r, g);
  // Has the keys of a group merged before, so it joins that one: 50 and 100 make 150, and the
  // group count stays at four while the record count goes to five.
  report_group live = group("9", "2024-03-02", 100);
  live.figures.live = true;
  merge_group(r, live);
  EXPECT_EQ(r.groups.size(), 4u);
  EXPECT_EQ(r.total_groups, 4u);
  EXPECT_EQ(r.totals.bytes_in, 300u);
  EXPECT_EQ(r.totals.records, 5u);
  // One archived group is enough to mark the totals, and likewise one live group.
  EXPECT_TRUE(r.totals.from_archive);
  EXPECT_TRUE(r.totals.live);

  // Works on a copy, since the call with a limit further down needs all the groups. Accounts sort
  // as numbers: as text, "10" would come before "2".
  report_result keys = r;
  order_groups(keys, std::nullopt);
  std::vector<std::string> order;
  for (const report_group& g : keys.groups) order.push_back(g.keys[0] + "/" + g.keys[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"2/2024-03-01", "9/2024-03-02", "10/2024-03-01", "10/2024-03-02"}));

  // The limit counts values of the first key, not groups. Account 9 has 150 bytes in, account 10
  // has 40 + 40 = 80 and account 2 has 70, so 9 and 10 stay with all their days: three groups.
  // Account 10 wins although the single group of account 2 is larger than either of its own.
  order_groups(r, 2u);
  order.clear();
  for (const report_group& g : r.groups) order.push_back(g.keys[0] + "/" + g.keys[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"9/2024-03-02", "10/2024-03-01", "10/2024-03-02"}));
  // Groups cut by the limit still count in the totals.
  EXPECT_EQ(r.totals.bytes_in, 300u);
}

TEST(ReportFormats, EscapedAndMarked) {
  EXPECT_EQ(html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  report_result r;
  r.by = {report_key::host, report_key::day};
  merge_group(r, group("<b>", "2024-03-01", 1536, true));
  const std::string page = report_html(r, MARCH, false);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("data-series=\"&lt;b&gt;\" data-x=\"2024-03-01\" data-bytes=\"1536\""), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // The first "http:" in the page, if there is one, has to be the SVG namespace name, which a
  // browser does not fetch.
  EXPECT_EQ(page.find("http:"), page.find("http://www.w3.org/2000/svg"));
  // CSV is not HTML, so the key is written there as it is.
  EXPECT_EQ(report_csv(r), "host,day,bytes_in,bytes_out,records,archive\r\n<b>,2024-03-01,1536,1,1,1\r\n");
  EXPECT_NE(report_table(r, MARCH, true).find("1.5 KiB"), std::string::npos);
  // Units change at 1024, so 1023 is still in bytes. The largest value is one short of 2^64, which
  // is 16 EiB, and rounds up to it.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {10485760, "10.0 MiB"}, {UINT64_MAX, "16.0 EiB"}};
  for (const auto& [bytes, shown] : sizes) EXPECT_EQ(human_bytes(bytes), shown);
}

}  // namespace
