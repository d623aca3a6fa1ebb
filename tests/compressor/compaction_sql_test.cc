#include "compressor/compaction_sql.h"

#include <gtest/gtest.h>

namespace {

TEST(CompactionSql, ArchiveNameOnlyFromFourteenDigits) {
  struct {
    const char* top;
    const char* table;  // null: refused
  } cases[] = {
      {"20010301003000", "traf200103"},
      {"20011231235959", "traf200112"},
      {"2001030100300", nullptr},
      {"200103010030000", nullptr},
      {"2001-03-01 00:30:00", nullptr},
      {"200103'; drop t", nullptr},
      {"20010301 03000", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top ? c.top : "(null)");
    std::optional<std::string> name = archive_table_name(c.top);
    if (c.table == nullptr) {
      EXPECT_FALSE(name);
    } else {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.table);
    }
  }
}

// The server renders every date with the 14-digit format, never its default
// "YYYY-MM-DD hh:mm:ss" form, which would not compare as text.
TEST(CompactionSql, DatesAreRenderedInFourteenDigits) {
  EXPECT_EQ(sql_actual_date(744), "select date_format(now() - interval 744 hour,'%Y%m%d%H%i%S') as date");
  EXPECT_EQ(sql_bottom_limit("'20010301000000'", 100),
            "select date_format('20010301000000' - interval 100 minute,'%Y%m%d%H%i%S') as date");
  EXPECT_EQ(sql_user_start(), "select date_format(min(timeto),'%Y%m%d%H%i%S') as date from user");
  EXPECT_EQ(sql_span_summary({"'20010301000000'", "'20010301014000'", ""}),
            "select count(*) as size,count(distinct ip) + coalesce(max(ip is null),0) as addresses,"
            "date_format(max(timeto),'%Y%m%d%H%i%S') as date from user where timeto<'20010301014000' and "
            "timeto>='20010301000000'");
}

// On SQLite the dates are rendered by strftime in the same 14 digits, its
// 'now' asked for local time (it is UTC otherwise), and a date in a
// statement is the 'YYYY-MM-DD hh:mm:ss' text the file holds.
TEST(CompactionSql, SqliteDatesAreRenderedInFourteenDigitsToo) {
  const db_dialect& sqlite = dialect_of(db_driver::sqlite3);
  EXPECT_EQ(sql_actual_date(744, sqlite), "select strftime('%Y%m%d%H%M%S','now','localtime','-744 hours') as date");
  EXPECT_EQ(sql_actual_date(24, sqlite, "'2001-03-02 12:00:00'"),
            "select strftime('%Y%m%d%H%M%S','2001-03-02 12:00:00','-24 hours') as date");
  EXPECT_EQ(sql_bottom_limit("'2001-03-01 00:00:00'", 100, sqlite),
            "select strftime('%Y%m%d%H%M%S','2001-03-01 00:00:00','-100 minutes') as date");
  EXPECT_EQ(sql_user_start(sqlite), "select strftime('%Y%m%d%H%M%S',min(timeto)) as date from user");
  EXPECT_EQ(sql_span_summary({"'2001-03-01 00:00:00'", "'2001-03-01 01:40:00'", ""}, sqlite),
            "select count(*) as size,count(distinct ip) + coalesce(max(ip is null),0) as addresses,"
            "strftime('%Y%m%d%H%M%S',max(timeto)) as date from user where timeto<'2001-03-01 01:40:00' and "
            "timeto>='2001-03-01 00:00:00'");
  EXPECT_EQ(date_literal(sqlite, "20010301003000"), "2001-03-01 00:30:00");
  EXPECT_EQ(date_literal(dialect_of(db_driver::mysql), "20010301003000"), "20010301003000");
  EXPECT_EQ(date_literal(sqlite, "2001030100300"), "");
  EXPECT_EQ(sql_create_archive("traf200103", sqlite),
            "create table if not exists traf200103 (ip varchar(45) default NULL,cin BIGINT default NULL,"
            "cout BIGINT default NULL,timefrom datetime NOT NULL,timeto datetime NOT NULL,"
            "protnum BIGINT default NULL,mask varchar(49) default NULL,vg_id BIGINT default 0)");
}

// A span cut for a cluster's write-set limits takes whole addresses, range
// by range, in the order the server lists them (the missing address first):
// the ranges meet without a gap or an overlap.
TEST(CompactionSql, PiecesOfASpanAreRangesOfAddresses) {
  span_bounds whole{"'20010301000000'", "'20010301014000'", ""};
  EXPECT_EQ(sql_span_addresses(whole),
            "select ip,count(*) as size from user where timeto<'20010301014000' and timeto>='20010301000000' "
            "group by ip order by ip");
  const struct {
    const char* first;
    const char* next;
    const char* condition;
  } cases[] = {
      {"", "", " and ip is null"},
      {"'10.0.0.1'", "'10.0.0.9'", " and ip>='10.0.0.1' and ip<'10.0.0.9'"},
      {"'10.0.0.9'", "", " and ip>='10.0.0.9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    span_bounds part = whole;
    part.addresses = sql_address_range(c.first, c.next);
    EXPECT_EQ(part.addresses, c.condition);
    EXPECT_EQ(sql_delete_span(part),
              std::string("delete from user where timeto<'20010301014000' and timeto>='20010301000000'") +
                  c.condition);
  }
}

}  // namespace
