// The records of an agent's dump file in the report: merged into the groups
// of the report's keys within its period and filters, and marked live in
// every format.
#include "report/report_live.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report_html.h"
#include "report/report_text.h"

namespace {

// tm counts years from 1900 and months from 0. With tm_isdst at -1, mktime works out itself
// whether summer time applies on that date. The expected keys are in local time too, so the test
// sets no time zone.
time_t local_time(int year, int month, int day, int hour) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Only what the cases vary is a parameter. The fixed values show up in expectations: protocol 17
// is the key "17" when grouping by protocol, and each row adds 10 to bytes_out.
live_row row(uint32_t account, const char* local, uint64_t in, time_t when) {
  live_row r;
  r.account = account;
  r.owned = account != 0;
  r.local = local;
  r.remote = "192.0.2.1";
  r.proto = 17;
  r.bytes_in = in;
  r.bytes_out = 10;
  r.when = when;
  return r;
}

// The period's end is exclusive, so the row at exactly 2024-04-01 00:00 stays out: account 18 has
// 50 bytes, not 57, and three of the four rows are taken.
TEST(ReportLive, RowsJoinTheirGroupsWithinThePeriodAndFilters) {
  const report_period march{{2024, 3, 1}, {2024, 4, 1}};
  const std::vector<live_row> rows = {row(17, "10.0.0.5", 900, local_time(2024, 3, 2, 10)),
                                      row(17, "10.0.0.6", 100, local_time(2024, 3, 2, 11)),
                                      row(18, "10.0.1.5", 50, local_time(2024, 3, 3, 0)),
                                      row(18, "10.0.1.5", 7, local_time(2024, 4, 1, 0))};  // after the period
  struct filter_case {
    const char* name;
    // Keys, period, account, host and row limit, in that order; an empty pair of braces leaves a
    // filter or the limit unset.
    report_query query;
    // Counts rows, not groups: by account, three rows are taken but form two groups, as 900 and
    // 100 add up to 1000 for account 17.
    size_t taken;
    std::vector<std::string> groups;  // keys and bytes in
  };
  const filter_case cases[] = {
      {"by account", {{report_key::account}, march, {}, {}, {}}, 3, {"17 1000", "18 50"}},
      {"by host and day", {{report_key::host, report_key::day}, march, {}, {}, {}}, 3,
       {"10.0.0.5/2024-03-02 900", "10.0.0.6/2024-03-02 100", "10.0.1.5/2024-03-03 50"}},
      {"by hour of one account", {{report_key::hour}, march, 17u, {}, {}}, 2,
       {"2024-03-02 10:00 900", "2024-03-02 11:00 100"}},
      {"by protocol of one host", {{report_key::protocol}, march, {}, std::string("10.0.1.5"), {}}, 1, {"17 50"}},
  };
  for (const filter_case& c : cases) {
    SCOPED_TRACE(c.name);
    report_result result;
    // order_groups receives only the result and not the query, so the result needs the keys as
    // well.
    result.by = c.query.by;
    EXPECT_EQ(merge_live_rows(result, rows, c.query), c.taken);
    // Without a row limit the groups are sorted by their keys, which makes the comparison below
    // independent of the order of merging.
    order_groups(result, std::nullopt);
    std::vector<std::string> got;
    for (const report_group& g : result.groups) {
      EXPECT_TRUE(g.figures.live);
      got.push_back(g.keys[0] + (c.query.by.size() > 1 ? "/" + g.keys[1] : "") + " " + std::to_string(g.figures.bytes_in));
    }
    EXPECT_EQ(got, c.groups);
    // A record is counted once in the totals, however many groups the rows spread over.
    EXPECT_EQ(result.totals.records, c.taken);
    EXPECT_TRUE(result.with_live);
  }
}

// One group comes from storage and one from a live row, with different accounts, so each format
// has to mark the one and not the other. The stored group is merged first but has the higher
// account number, so it appears second after ordering.
TEST(ReportLive, MarkedInEveryFormat) {
  const report_period march{{2024, 3, 1}, {2024, 4, 1}};
  report_result r;
  r.by = {report_key::account, report_key::day};
  report_group stored;
  stored.keys = {"18", "2024-03-02"};
  stored.figures.bytes_in = 40;
  stored.figures.records = 1;
  merge_group(r, stored);
  merge_live_rows(r, {row(17, "10.0.0.5", 900, local_time(2024, 3, 2, 10))},
                  {{report_key::account, report_key::day}, march, {}, {}, {}});
  order_groups(r, std::nullopt);
  // The live column is present for both rows once live rows were merged, with 1 for account 17 and
  // 0 for the stored 18. bytes_out is 0 for the stored group because it was never set.
  EXPECT_EQ(report_csv(r),
            "account,day,bytes_in,bytes_out,records,c_limit,archive,live\r\n17,2024-03-02,900,10,1,,0,1\r\n"
            "18,2024-03-02,40,0,1,,0,0\r\n");
  const std::string json = report_json(r, march);
  EXPECT_NE(json.find("\"account\": 17, \"day\": \"2024-03-02\", \"bytes_in\": 900, \"bytes_out\": 10, \"records\": 1, "
                      "\"archived\": false, \"live\": true"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"live\": false"), std::string::npos) << json;
  const std::string table = report_table(r, march, false);
  EXPECT_NE(table.find("LIVE"), std::string::npos) << table;
  EXPECT_NE(table.find("(live: some records are still in the agent's dump file"), std::string::npos) << table;
  const std::string page = report_html(r, march, false);
  EXPECT_NE(page.find("<th>live</th>"), std::string::npos);
  EXPECT_NE(page.find("<p>live: some records are still in the agent"), std::string::npos);
  // Without --live the formats stay as they were.
  report_result plain;
  plain.by = {report_key::account};
  merge_group(plain, stored);
  // merge_live_rows never ran on plain, so the column has to be missing altogether rather than
  // filled with 0.
  EXPECT_EQ(report_csv(plain).find("live"), std::string::npos);
  EXPECT_EQ(report_table(plain, march, false).find("LIVE"), std::string::npos);
}

}  // namespace
