// The compaction run against the private server and on an SQLite file: user
// seeded by each test in a database of its own, the clock pinned for the
// run (the server's for its session, the run's own "now" on SQLite) so that
// spans and messages are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include "common/db/database.h"
#include "common/db/sqlite_file.h"
#include "compressor/compaction.h"
#include "compressor/compaction_sql.h"
#include "tests/support/memory_stream.h"
#include "tests/support/temp_path.h"

// The driver by name in the test's description (as writer_fixture.h).
inline void PrintTo(db_driver driver, std::ostream* out) { *out << dialect_of(driver).name; }

namespace {

// Each SetUp on the server drops this database and makes it again, so two of these tests must not
// run against one server at the same time.
constexpr const char* DB = "compressor_run";

// A row to seed, without the columns of user that the archive does not take over. The tests fill
// it by position, so the order of the fields matters.
struct user_row {
  std::string ip;
  long long cin;
  long long cout;
  std::string timefrom;  // 14 digits
  std::string timeto;    // 14 digits
  int protnum;
  std::string mask;
  unsigned vg_id;
};

// 14-digit text of a time given in seconds of the (zone-free) calendar.
std::string date14(time_t t) {
  struct tm tm {};
  // UTC has no clock changes, so adding or taking minutes moves the text by just as much.
  gmtime_r(&t, &tm);
  // Fourteen digits and the terminator need 15 bytes.
  char buf[20];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The reverse of date14: 2001, 3, 1, 12, 0 becomes the time whose text is 20010301120000. The
// fields of tm count years from 1900 and months from 0, hence 101 and 2 for that date.
time_t calendar(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Runs each test once per driver. The connection admin_ prepares the data and reads the results,
// while compact opens a second connection for the run itself, so the checks see only what the run
// has committed. The helpers hide the differences in date syntax and catalogue queries, and the
// tests can compare the same texts for both drivers.
class CompressorRun : public ::testing::TestWithParam<db_driver> {
 protected:
  bool on_sqlite() const { return GetParam() == db_driver::sqlite3; }
  const db_dialect& dialect() const { return dialect_of(GetParam()); }

  // Can be called again in the middle of a test to start from an empty user table, as the test of
  // failed spans does for each of its cases.
  void SetUp() override {
    if (on_sqlite()) {
      open_file();
      return;
    }
    // The MySQL client library takes the socket path from this variable when the host is
    // "localhost", so it has to be set before any connection is opened.
    setenv("MYSQL_UNIX_PORT", TOLLMARK_MARIADB_DIR "/mysqld.sock", 1);
    admin_ = std::make_unique<db_connection>(library_);
    admin_->set_option("host", "localhost");
    admin_->set_option("username", "root");
    ASSERT_TRUE(admin_->connect()) << admin_->error();
    // Clears what an interrupted earlier run may have left, since TearDown does not run then.
    sql(std::string("drop database if exists ") + DB);
    sql(std::string("create database ") + DB);
    sql(std::string("use ") + DB);
    // Copies the columns and indexes of the real table but none of its rows; the server must
    // therefore hold tollmark.user already.
    sql("create table user like tollmark.user");
  }

  // A new file of its own holding only user, as the agents make it.
  void open_file() {
    // On a repeated call the old connection is closed before its file is deleted below.
    admin_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    std::string dir_template = test_support::temp_template("compressor_run.XXXXXX");
    // mkdtemp replaces the XXXXXX inside the string itself, which is why it gets the writable
    // buffer and dir_ is set afterwards.
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    file_ = dir_ + "/billing.db";
    admin_ = std::make_unique<db_connection>(library_, "sqlite3");
    std::string reason;
    // The file has to be chosen before the connection is opened; the tables are made only after
    // it.
    ASSERT_TRUE(set_sqlite_file(*admin_, file_, SQLITE_BUSY_TIMEOUT_MS, reason)) << reason;
    ASSERT_TRUE(admin_->connect()) << admin_->error();
    bool made = false;
    ASSERT_TRUE(ready_sqlite_file(*admin_, file_, made, reason)) << reason;
    // Only user may remain, so that tables() gives the same list as on the server, where SetUp
    // makes that one table.
    for (const char* t : {"vgroups", "staff", "writer_progress", "flush_progress"})
      sql(std::string("drop table ") + t);
  }

  void TearDown() override {
    // The result is not looked at, as a failed cleanup should not fail the test. On SQLite the
    // database goes away with its directory.
    if (admin_ && !on_sqlite()) admin_->query(std::string("drop database if exists ") + DB);
    admin_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A failed assertion returns only from this helper. The failure is recorded, but the calling
  // test carries on with its next statement.
  void sql(const std::string& statement) {
    db_result r = admin_->query(statement);
    ASSERT_TRUE(r) << statement << ": " << admin_->error();
  }

  // Uses the quoting of the open connection, so a mask with quotes or backslashes is stored
  // correctly with either driver.
  std::string q(const std::string& text) { return admin_->quote(text).value(); }

  // The insert names no columns and relies on the column order of user. The address and two zeros
  // after the mask fill columns that are not archived and that these tests do not compare.
  void seed(const std::vector<user_row>& rows) {
    for (const user_row& r : rows)
      sql("insert into user values (" + q(r.ip) + "," + std::to_string(r.cin) + "," + std::to_string(r.cout) + "," +
          q(date_literal(dialect(), r.timefrom)) + "," + q(date_literal(dialect(), r.timeto)) + "," +
          std::to_string(r.protnum) + "," + q(r.mask) +
          ",'192.0.2.1',0,0," + std::to_string(r.vg_id) + ")");
  }

  // Every row of a statement, fields joined by "|", in the order given.
  std::vector<std::string> rows_of(const std::string& statement) {
    std::vector<std::string> out;
    // Goes to libdbi directly, because any number of fields of any type has to be read as text
    // here.
    dbi_result r = dbi_conn_query(admin_->handle(), statement.c_str());
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty list returned.
    EXPECT_NE(r, nullptr) << statement << ": " << admin_->error();
    if (r == nullptr) return out;
    unsigned fields = dbi_result_get_numfields(r);
    while (dbi_result_next_row(r)) {
      std::string line;
      // libdbi counts fields from 1.
      for (unsigned i = 1; i <= fields; ++i) {
        if (i > 1) line += "|";
        // Asked first, so that a null field shows as NULL and is not taken for an empty text.
        if (dbi_result_field_is_null_idx(r, i)) {
          line += "NULL";
        } else {
          // The copy belongs to the caller and is released with free.
          char* text = dbi_result_get_as_string_copy_idx(r, i);
          line += text != nullptr ? text : "?";
          free(text);
        }
      }
      out.push_back(line);
    }
    dbi_result_free(r);
    return out;
  }

  std::vector<std::string> tables() {
    if (on_sqlite()) return rows_of("select name from sqlite_master where type='table' order by name");
    return rows_of(std::string("select table_name from information_schema.tables where table_schema='") + DB +
                   "' order by table_name");
  }

  std::vector<std::string> archive_tables() {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of the name, so a table with "traf" further
    // in is left out.
    for (const std::string& t : tables())
      if (t.rfind("traf", 0) == 0) out.push_back(t);
    return out;
  }

  // The column's time as 14 digits, by the database's own date functions.
  std::string stamp(const std::string& column) const {
    // The minutes are %M for strftime but %i for date_format, where %M would give the name of the
    // month.
    return on_sqlite() ? "strftime('%Y%m%d%H%M%S'," + column + ")" : "date_format(" + column + ",'%Y%m%d%H%i%S')";
  }

  // The eight columns of a table of user's rows, the times as 14 digits.
  // libdbi's SQLite 3 driver hangs on a select that names a column whose
  // name holds "from": on SQLite the rows are read through a view.
  std::vector<std::string> eight_columns(const std::string& table) {
    const std::string columns = "ip,cin,cout," + stamp("timefrom") + "," + stamp("timeto") + ",protnum,mask,vg_id";
    if (!on_sqlite()) return rows_of("select " + columns + " from " + table);
    // A temporary view belongs to this connection and is not listed in sqlite_master, so tables()
    // does not show it. It holds no rows of its own: a second call for the same table reuses it
    // and reads the current content.
    sql("create temp view if not exists " + table + "_14 as select " + columns + " from " + table);
    return rows_of("select * from " + table + "_14");
  }

  // The rows of user as 14-digit texts, sorted.
  std::vector<std::string> user_rows() {
    // Sorted because the statement has no order of its own and the expected lists are sorted the
    // same way.
    std::vector<std::string> r = eight_columns("user");
    std::sort(r.begin(), r.end());
    return r;
  }

  // Every archive row, led by its table's name, sorted.
  std::vector<std::string> archive_rows() {
    // The table name in front lets a comparison catch a row that was put into the wrong month.
    std::vector<std::string> out;
    for (const std::string& t : archive_tables())
      for (const std::string& r : eight_columns(t)) out.push_back(t + "|" + r);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Sum of cin and of cout over user and every archive table that has them.
  std::pair<long long, long long> totals() {
    // Moving rows from user to an archive must leave these two sums as they are, whatever the
    // spans and groups. Tests take them before and after a run to show that no traffic was lost or
    // counted twice.
    std::string union_sql = "select cin,cout from user";
    // One failure test makes an archive table that has only an ip column; naming cin there would
    // make the whole statement fail.
    const std::vector<std::string> with_cin =
        on_sqlite() ? rows_of("select m.name from sqlite_master m, pragma_table_info(m.name) c where m.type='table' "
                              "and m.name like 'traf%' and c.name='cin'")
                    : rows_of(std::string("select table_name from information_schema.columns where table_schema='") +
                              DB + "' and table_name like 'traf%' and column_name='cin'");
    // "union all" keeps equal rows. A plain union would merge two rows with the same counts and
    // make the sums too small.
    for (const std::string& t : with_cin) union_sql += " union all select cin,cout from " + t;
    // coalesce turns the null sum of an empty set into 0, and the alias is there because MySQL
    // demands one for a derived table.
    std::vector<std::string> r =
        rows_of("select coalesce(sum(cin),0),coalesce(sum(cout),0) from (" + union_sql + ") as everything");
    long long cin = 0, cout = 0;
    if (r.size() == 1) sscanf(r[0].c_str(), "%lld|%lld", &cin, &cout);
    return {cin, cout};
  }

  // Runs the compaction as the program does after connecting, with now()
  // of the run's session pinned to the given 14-digit time.
  int compact(const std::string& now, int actuality, int minter, std::string& output,
              const span_hook& before_transaction = {}, compaction_summary* summary = nullptr) {
    // Host and login are not put into the settings, since run_compaction gets a connection that is
    // already open.
    compaction_settings settings;
    settings.actuality = actuality;
    settings.minter = minter;
    test_support::memory_stream out;
    if (on_sqlite()) {
      settings.driver = db_driver::sqlite3;
      settings.now = now;
      // A connection apart from admin_, which stays open on the same file meanwhile; the busy
      // timeout makes one wait for the other's lock instead of failing at once.
      db_connection db(library_, "sqlite3");
      std::string reason;
      if (!set_sqlite_file(db, file_, SQLITE_BUSY_TIMEOUT_MS, reason) || !db.connect()) {
        ADD_FAILURE() << reason << db.error();
        // Differs from the 0 and 1 the tests expect of a run, so a failed connection cannot pass
        // for either.
        return -1;
      }
      int status = run_compaction(db, settings, out.file(), before_transaction, summary);
      output = out.text();
      return status;
    }
    db_connection db(library_);
    db.set_option("host", "localhost");
    db.set_option("username", "root");
    db.set_option("dbname", DB);
    if (!db.connect()) {
      ADD_FAILURE() << db.error();
      return -1;
    }
    // Holds only for this session, so it must be sent over the connection that is handed to the
    // run. The text is turned into a timestamp and back by now() in the same time zone, so now()
    // shows the digits that were given.
    if (!db.query("set timestamp=unix_timestamp('" + now + "')")) {
      ADD_FAILURE() << db.error();
      return -1;
    }
    int status = run_compaction(db, settings, out.file(), before_transaction, summary);
    output = out.text();
    return status;
  }

  // Declared before admin_ and so destroyed after it: a connection must not outlive the library it
  // was made from.
  db_library library_;
  std::unique_ptr<db_connection> admin_;
  std::string dir_;   // the SQLite file's
  std::string file_;
};
// The driver name becomes part of the test name, so a failure shows which database it belongs to
// and one driver can be run alone.
INSTANTIATE_TEST_SUITE_P(Drivers, CompressorRun, ::testing::Values(db_driver::mysql, db_driver::sqlite3),
                         [](const ::testing::TestParamInfo<db_driver>& param) {
                           return std::string(dialect_of(param.param).name);
                         });

// What only a server has: its sequence tables, its column widths.
class CompressorRunServer : public CompressorRun {};
// Repeats the server parameter only, as the test in this suite uses a table that SQLite does not
// have.
INSTANTIATE_TEST_SUITE_P(Server, CompressorRunServer, ::testing::Values(db_driver::mysql),
                         [](const ::testing::TestParamInfo<db_driver>&) { return std::string("mysql"); });

// The time serves as both start and end of the row. Where a test needs the two to differ it writes
// out a user_row in full.
user_row row(const std::string& ip, long long cin, long long cout, const std::string& timeto, int protnum = 6,
             const std::string& mask = "10.0.0.0/8", unsigned vg_id = 7) {
  return {ip, cin, cout, timeto, timeto, protnum, mask, vg_id};
}

// The line ends in a carriage return without a line feed, so on a terminal each one overwrites the
// one before.
std::string progress(const std::string& lower, const std::string& top) {
  return "Processing dates : From '" + lower + "' To '" + top + "' \r";
}

// The actuality date is the pinned time less 24 hours, and it is printed even though there is
// nothing to compare with it. An archive table made too early would show up in the list of tables.
TEST_P(CompressorRun, EmptyUserEndsAtOnceAndCreatesNothing) {
  std::string out;
  EXPECT_EQ(compact("20010302120000", 24, 100, out), 0);
  EXPECT_EQ(out,
            "Main table size is : 0 lines\n"
            "Actuality date : 20010301120000\n"
            "Table \"user\" has zero length exiting.\nCompacting completed.\n");
  EXPECT_EQ(tables(), std::vector<std::string>{"user"});
}

// The upper bound is exclusive: the first row ends exactly at 12:00:00, the actuality date, and
// stays. With no older row there is no span and so no progress line.
TEST_P(CompressorRun, RowsNewerThanTheActualityDateStay) {
  seed({row("10.0.0.1", 5, 6, "20010301120000"), row("10.0.0.2", 7, 8, "20010302115959")});
  std::vector<std::string> before = user_rows();
  std::string out;
  EXPECT_EQ(compact("20010302120000", 24, 100, out), 0);
  EXPECT_EQ(out,
            "Main table size is : 2 lines\n"
            "Actuality date : 20010301120000\n"
            "Logging started from from : 20010301120000\n"
            "\nDone\nCompacting completed.\n");
  EXPECT_EQ(user_rows(), before);
  EXPECT_TRUE(archive_tables().empty());
}

// Counted back from 12:00 in steps of 100 minutes, the spans are 10:20 to 12:00 and 08:40 to
// 10:20. In the newer one the latest row ends at 11:00, so the row of 10:30 is archived with 11:00
// as well. Protocol 6 appears twice in the archive because sums do not reach across spans. The
// expected rows are in byte order, where "100|" comes before "1|" because a digit sorts before the
// bar.
TEST_P(CompressorRun, OneAddressTwoProtocolsGiveTwoRowsWithTheSpanTop) {
  seed({row("10.0.0.1", 100, 10, "20010301100000", 6), row("10.0.0.1", 200, 20, "20010301103000", 6),
        row("10.0.0.1", 1, 2, "20010301110000", 17)});
  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 100, out), 0);
  EXPECT_EQ(out,
            "Main table size is : 3 lines\n"
            "Actuality date : 20010301120000\n"
            "Logging started from from : 20010301100000\n" +
                progress("20010301102000", "20010301110000") + progress("20010301084000", "20010301100000") +
                "\nDone\nCompacting completed.\n");
  // 10:00 lies in the older span (08:20 to 10:20), the other two in the newer.
  EXPECT_EQ(archive_rows(), (std::vector<std::string>{
                                "traf200103|10.0.0.1|100|10|20010301100000|20010301100000|6|10.0.0.0/8|7",
                                "traf200103|10.0.0.1|1|2|20010301110000|20010301110000|17|10.0.0.0/8|7",
                                "traf200103|10.0.0.1|200|20|20010301103000|20010301110000|6|10.0.0.0/8|7",
                            }));
  EXPECT_TRUE(user_rows().empty());
}

// There is one progress line per address, and both give the latest time of the whole span, 11:30,
// although the first address has nothing after 11:00. That same time goes into its archive row.
TEST_P(CompressorRun, TwoAddressesInOneSpanShowTheSameBounds) {
  seed({row("10.0.0.1", 1, 1, "20010301110000"), row("10.0.0.2", 2, 2, "20010301113000")});
  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 100, out), 0);
  EXPECT_EQ(out,
            "Main table size is : 2 lines\n"
            "Actuality date : 20010301120000\n"
            "Logging started from from : 20010301110000\n" +
                progress("20010301102000", "20010301113000") + progress("20010301102000", "20010301113000") +
                "\nDone\nCompacting completed.\n");
  EXPECT_EQ(archive_rows(), (std::vector<std::string>{
                                "traf200103|10.0.0.1|1|1|20010301110000|20010301113000|6|10.0.0.0/8|7",
                                "traf200103|10.0.0.2|2|2|20010301113000|20010301113000|6|10.0.0.0/8|7",
                            }));
}

// 14400 minutes are ten days, so the span runs from 27 February 00:00 to 9 March 00:00. The month
// comes from its latest row, 20010301003000, hence traf200103 for the February rows too. The three
// rows share address and protocol and become one with 1+2+4 and 10+20+40.
TEST_P(CompressorRun, SpanEndingOnTheFirstOfMarchGoesWhollyIntoMarch) {
  // One ten-day span back from 9 March: its rows from 27 February to 1 March.
  seed({row("10.0.0.1", 1, 10, "20010227120000"), row("10.0.0.1", 2, 20, "20010228230000"),
        row("10.0.0.1", 4, 40, "20010301003000")});
  std::string out;
  ASSERT_EQ(compact("20010310000000", 24, 14400, out), 0);
  EXPECT_EQ(archive_tables(), std::vector<std::string>{"traf200103"});
  std::vector<std::string> archived = rows_of("select ip,cin,cout," + stamp("timeto") + " from traf200103");
  EXPECT_EQ(archived, std::vector<std::string>{"10.0.0.1|7|70|20010301003000"});
}

// The closing summary counts what the committed spans moved: rows that left
// user, archive rows written, spans, the tables written to.
TEST_P(CompressorRun, SummaryCountsWhatTheRunMoved) {
  struct {
    const char* what;
    std::vector<user_row> rows;
    int minter;
    long long rows_read;
    unsigned long long rows_archived;
    long long spans;
    size_t tables;
  } cases[] = {
      {"empty user", {}, 100, 0, 0, 0, 0},
      {"only young rows", {row("10.0.0.1", 1, 1, "20010302110000")}, 100, 0, 0, 0, 0},
      {"two protocols, two spans",
       {row("10.0.0.1", 100, 10, "20010301100000", 6), row("10.0.0.1", 200, 20, "20010301103000", 6),
        row("10.0.0.1", 1, 2, "20010301110000", 17)},
       100, 3, 3, 2, 1},
      {"two addresses, one span",
       {row("10.0.0.1", 1, 1, "20010301110000"), row("10.0.0.2", 2, 2, "20010301113000"),
        row("10.0.0.2", 3, 3, "20010301113500")},
       100, 3, 2, 1, 1},
      {"two months",
       {row("10.0.0.1", 1, 1, "20010226110000"), row("10.0.0.1", 2, 2, "20010301110000")}, 100, 2, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, so user is emptied and the archive tables of the case before
    // are dropped.
    sql("delete from user");
    for (const std::string& t : archive_tables()) sql("drop table " + t);
    if (!c.rows.empty()) seed(c.rows);
    std::string out;
    compaction_summary summary;
    // A wrong start value shows that the run sets the count itself, even when it ends early on an
    // empty table.
    summary.spans = -1;
    ASSERT_EQ(compact("20010302120000", 24, c.minter, out, {}, &summary), 0);
    EXPECT_EQ(summary.rows_read, c.rows_read);
    EXPECT_EQ(summary.rows_archived, c.rows_archived);
    EXPECT_EQ(summary.spans, c.spans);
    EXPECT_EQ(summary.tables, c.tables);
    // The duration depends on the machine, so only its sign can be checked.
    EXPECT_GE(summary.seconds, 0.0);
  }
}

TEST(CompressorSummary, OneLineWithEveryCount) {
  compaction_summary s;
  s.rows_read = 12345;
  s.rows_archived = 678;
  s.spans = 42;
  s.tables = 2;
  // Printed with one decimal, rounded: 3.26 becomes 3.3, where cutting would give 3.2.
  s.seconds = 3.26;
  EXPECT_EQ(summary_line(s), "Rows read : 12345, rows archived : 678, spans : 42, tables : 2, seconds : 3.3\n");
  EXPECT_EQ(summary_line(compaction_summary{}),
            "Rows read : 0, rows archived : 0, spans : 0, tables : 0, seconds : 0.0\n");
}

TEST_P(CompressorRun, MaskWithQuotesIsArchivedIntact) {
  // The text ends in a single backslash. Unescaped, the quote would end the literal early, and on
  // the server the backslash would swallow the closing quote. The same text must come back from
  // the archive.
  const std::string mask = "10.0.0.0/8'; --\\";
  seed({row("10.0.0.1", 1, 1, "20010301110000", 6, mask)});
  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 100, out), 0) << out;
  EXPECT_EQ(rows_of("select mask from traf200103"), std::vector<std::string>{mask});
}

// The expected archive of one run over the rows of user, worked out from the
// rule itself: pass k takes actual - k*minter <= timeto < actual - (k-1)*minter,
// one row per address and protocol, timeto the latest timeto of the span.
struct expected_run {
  std::vector<std::string> archive;  // as archive_rows() gives them, timefrom left out
  std::vector<std::string> kept;     // rows of user that stay, as user_rows() gives them
  std::string progress;              // the progress lines in order
};

expected_run expect_run(const std::vector<user_row>& user, time_t actual, int minter) {
  expected_run e;
  const std::string actual14 = date14(actual);
  // Ordered by pass number, with the youngest span first, which is the order in which the run
  // prints its progress.
  std::map<long, std::vector<const user_row*>> spans;
  for (const user_row& r : user) {
    // Texts of 14 digits sort like the times they stand for, so plain string comparison is enough
    // here and below.
    if (r.timeto >= actual14) {
      char line[256];
      snprintf(line, sizeof line, "%s|%lld|%lld|%s|%s|%d|%s|%u", r.ip.c_str(), r.cin, r.cout, r.timefrom.c_str(),
               r.timeto.c_str(), r.protnum, r.mask.c_str(), r.vg_id);
      e.kept.push_back(line);
      continue;
    }
    // Looks for the first pass whose lower bound is not after the row. With 12:00 and 100 minutes,
    // a row at 10:20:00 belongs to pass 1 and one at 10:19:59 to pass 2.
    long k = 1;
    while (date14(actual - k * minter * 60L) > r.timeto) ++k;
    spans[k].push_back(&r);
  }
  for (const auto& [k, members] : spans) {
    std::string top;
    for (const user_row* r : members) top = std::max(top, r->timeto);
    // Grouped by address and protocol; the pair holds the sums of cin and of cout.
    std::map<std::pair<std::string, int>, std::pair<long long, long long>> sums;
    std::set<std::string> ips;
    for (const user_row* r : members) {
      auto& s = sums[{r->ip, r->protnum}];
      s.first += r->cin;
      s.second += r->cout;
      ips.insert(r->ip);
    }
    // One line per distinct address, not per archive row: an address with two protocols in a span
    // still counts once.
    for (size_t i = 0; i < ips.size(); ++i) e.progress += progress(date14(actual - k * minter * 60L), top);
    for (const auto& [key, s] : sums) {
      // Ends up at the last matching row in seeding order, which supplies mask and vg_id. Rows
      // from random_rows tie both to the address, so among those it makes no difference which one
      // is picked; a test that mixes masks within a group depends on this choice.
      const user_row* any = nullptr;
      for (const user_row* r : members)
        if (r->ip == key.first && r->protnum == key.second) any = r;
      char line[256];
      // The first six digits of the latest time name the table, so every group of a span lands in
      // the same month. timefrom is left out, to match without_timefrom.
      snprintf(line, sizeof line, "traf%s|%s|%lld|%lld|%s|%d|%s|%u", top.substr(0, 6).c_str(), key.first.c_str(),
               s.first, s.second, top.c_str(), key.second, any->mask.c_str(), any->vg_id);
      e.archive.push_back(line);
    }
  }
  std::sort(e.kept.begin(), e.kept.end());
  std::sort(e.archive.begin(), e.archive.end());
  return e;
}

// archive_rows() without the timefrom field, which may come from any row.
std::vector<std::string> without_timefrom(const std::vector<std::string>& archived) {
  std::vector<std::string> out;
  for (const std::string& line : archived) {
    size_t f4 = 0;
    // After four bars f4 is at the start of timefrom, behind table, ip, cin and cout.
    for (int i = 0; i < 4; ++i) f4 = line.find('|', f4) + 1;
    out.push_back(line.substr(0, f4) + line.substr(line.find('|', f4) + 1));
  }
  // Removing a field can change the order of lines that were equal up to it, so they are sorted
  // again.
  std::sort(out.begin(), out.end());
  return out;
}

// Offsets are minutes before the given time, so a negative newest value makes rows that are
// younger than it and have to stay. The mask and vg_id follow from the address.
std::vector<user_row> random_rows(std::mt19937& gen, time_t actual, int count, int newest_minutes,
                                  int oldest_minutes) {
  const char* ips[] = {"10.0.0.1", "10.0.0.2", "10.0.1.7", "172.16.4.4", "192.168.9.200"};
  const char* masks[] = {"10.0.0.0/24", "10.0.0.0/24", "o'brien\\net", "172.16.0.0/12", ""};
  const int protocols[] = {1, 6, 17};
  std::uniform_int_distribution<int> pick_ip(0, 4), pick_protocol(0, 2);
  std::uniform_int_distribution<int> minutes(newest_minutes, oldest_minutes);
  // Far beyond 32 bits, to catch a sum kept in a narrow type; 300 rows of this size still add up
  // to well below the limit of long long.
  std::uniform_int_distribution<long long> bytes(0, 4000000000000LL);
  std::vector<user_row> out;
  for (int i = 0; i < count; ++i) {
    int ip = pick_ip(gen);
    time_t when = actual - minutes(gen) * 60L;
    // Values in braces are evaluated from left to right, so the calls to the generator have a
    // fixed order and a seed gives the same rows again with the same library.
    out.push_back({ips[ip], bytes(gen), bytes(gen), date14(when - 30), date14(when), protocols[pick_protocol(gen)],
                   masks[ip], static_cast<unsigned>(ip * 10)});
  }
  return out;
}

TEST_P(CompressorRun, SumsPerSpanAddressAndProtocolAndNothingLost) {
  // A fixed seed, so that a failure can be repeated.
  std::mt19937 gen(7);
  const time_t actual = calendar(2001, 3, 1, 12, 0);
  // From one hour after the actuality date to 50 hours before it, which is 27 February 10:00. That
  // makes the run fill two monthly tables.
  std::vector<user_row> user = random_rows(gen, actual, 300, -60, 3000);
  // Rows on the span borders: the actuality date itself stays, the lower
  // bound belongs to its span.
  user.push_back(row("10.0.0.1", 11, 12, date14(actual)));
  user.push_back(row("10.0.0.1", 13, 14, date14(actual - 100 * 60)));
  user.push_back(row("10.0.0.1", 15, 16, date14(actual - 1)));
  seed(user);
  const std::pair<long long, long long> before = totals();
  // Worked out from the seeded rows alone, before the run, so it cannot pick up a mistake from the
  // database.
  expected_run e = expect_run(user, actual, 100);

  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 100, out), 0) << out;
  EXPECT_EQ(without_timefrom(archive_rows()), e.archive);
  EXPECT_EQ(user_rows(), e.kept);
  EXPECT_EQ(totals(), before);
  // The start of logging is the smallest timeto in user, not the smallest timefrom.
  std::string oldest = user.front().timeto;
  for (const user_row& r : user) oldest = std::min(oldest, r.timeto);
  EXPECT_EQ(out, "Main table size is : " + std::to_string(user.size()) + " lines\nActuality date : 20010301120000\n" +
                     "Logging started from from : " + oldest + "\n" + e.progress + "\nDone\nCompacting completed.\n");
  EXPECT_EQ(archive_tables(), (std::vector<std::string>{"traf200102", "traf200103"}));
}

TEST_P(CompressorRun, ArchivedTimefromIsOneOfTheSpanRows) {
  // The row that ends later began earlier, so the two candidates for timefrom come from different
  // rows. With spans of a whole day both fall into one group.
  seed({{"10.0.0.1", 1, 1, "20010301100500", "20010301101000", 6, "m", 1},
        {"10.0.0.1", 1, 1, "20010301100000", "20010301103000", 6, "m", 1}});
  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 1440, out), 0);
  std::vector<std::string> archived = archive_rows();
  ASSERT_EQ(archived.size(), 1u);
  // table|ip|cin|cout|timefrom|...
  size_t at = 0;
  // Four steps lead past table, ip, cin and cout; the 14 digits after them are timefrom.
  for (int field = 0; field < 4; ++field) at = archived[0].find('|', at) + 1;
  const std::string timefrom = archived[0].substr(at, 14);
  EXPECT_TRUE(timefrom == "20010301100500" || timefrom == "20010301100000") << archived[0];
}

TEST_P(CompressorRun, SecondRunTakesWhatArrivedSince) {
  std::mt19937 gen(11);
  const time_t first = calendar(2001, 3, 1, 12, 0);
  // Some rows end up to five hours after the first actuality date. The first run must leave them,
  // and they can be due in the second.
  std::vector<user_row> user = random_rows(gen, first, 120, -300, 1000);
  seed(user);
  const std::pair<long long, long long> seeded = totals();
  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 100, out), 0) << out;
  expected_run e1 = expect_run(user, first, 100);

  // Five hours on: new rows, and the rows that were too young before.
  const time_t second = first + 5 * 3600;
  // At most 200 minutes before 17:00, so from 13:40 on: none of these rows could have belonged to
  // the first run.
  std::vector<user_row> arrived = random_rows(gen, second, 60, -30, 200);
  seed(arrived);
  std::vector<user_row> now_in_user = arrived;
  // The second run finds the new rows together with those the first one kept, so its expected
  // result is built from both.
  for (const user_row& r : user)
    if (r.timeto >= date14(first)) now_in_user.push_back(r);
  expected_run e2 = expect_run(now_in_user, second, 100);
  const std::pair<long long, long long> before = totals();
  // Makes sure the new rows do show in the sums; otherwise the comparison at the end would prove
  // little.
  EXPECT_NE(before, seeded);

  ASSERT_EQ(compact("20010302170000", 24, 100, out), 0) << out;
  std::vector<std::string> expected = e1.archive;
  // The results are put side by side without merging. The second run adds rows of its own and
  // leaves those already archived unchanged, even for the same address.
  expected.insert(expected.end(), e2.archive.begin(), e2.archive.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(without_timefrom(archive_rows()), expected);
  EXPECT_EQ(user_rows(), e2.kept);
  EXPECT_EQ(totals(), before);
}

TEST_P(CompressorRunServer, SpanWithMoreThanAThousandAddresses) {
  sql("insert into user select concat('10.1.',seq div 256,'.',seq mod 256),1,2,'20010301110000','20010301110000',6,"
      "'10.1.0.0/16','192.0.2.1',0,0,3 from seq_0_to_1499");
  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 100, out), 0);
  size_t lines = 0;
  // Counts the progress lines by their opening words; there must be one for each address.
  for (size_t pos = out.find("Processing dates"); pos != std::string::npos; pos = out.find("Processing dates", pos + 1))
    ++lines;
  EXPECT_EQ(lines, 1500u);
  EXPECT_EQ(rows_of("select count(*),count(distinct ip),sum(cin),sum(cout) from traf200103"),
            std::vector<std::string>{"1500|1500|1500|3000"});
  EXPECT_TRUE(user_rows().empty());
}

// A failure anywhere in a span leaves that span's rows in user and none of
// its archive rows; a younger span, already committed, stays archived.
TEST_P(CompressorRun, FailedSpanIsRolledBackAndStopsTheRun) {
  // Younger span 10:20 to 12:00 first, then the older 08:40 to 10:20.
  const std::string younger = "10.0.0.1|5|6|20010301110000|20010301110000|6|10.0.0.0/8|7";
  const std::vector<std::string> older = {"10.0.0.2|300|400|20010301095000|20010301095000|6|10.0.0.0/8|7",
                                          "10.9.9.9|100|200|20010301090000|20010301090000|6|10.0.0.0/8|7"};
  // The upper date is the latest row of the span, 09:50, and not its limit of 10:20. The text is
  // compared with the very end of the output, so nothing may follow it.
  const std::string older_rolled_back =
      "Span from '20010301084000' to '20010301095000' rolled back, its rows stay in table \"user\".\n"
      "Compacting stopped.\n";
  // For the case in which the younger span fails already: the run stops there, does not try the
  // older one, and all three rows remain.
  std::vector<std::string> all = older;
  all.push_back(younger);
  std::sort(all.begin(), all.end());
  struct {
    const char* what;
    std::vector<std::string> setup;
    const char* said;
    std::vector<std::string> user_after;
    std::vector<std::string> archived_ips;
    std::string end;
    bool late_row = false;  // another client adds a row to the older span meanwhile
  } cases[] = {
      {"delete from user refused",
       {on_sqlite() ? "create trigger refuse_delete before delete on user for each row when old.ip = '10.9.9.9' "
                      "begin select raise(abort, 'delete refused'); end"
                    : "create trigger refuse_delete before delete on user for each row begin if old.ip = '10.9.9.9' "
                      "then signal sqlstate '45000' set message_text = 'delete refused'; end if; end"},
       "delete refused", older, {"10.0.0.1"}, older_rolled_back},
      {"archive insert refused",
       {sql_create_archive("traf200103", dialect()),
        on_sqlite() ? "create trigger refuse_insert before insert on traf200103 for each row when new.ip = '10.9.9.9' "
                      "begin select raise(abort, 'insert refused'); end"
                    : "create trigger refuse_insert before insert on traf200103 for each row begin if new.ip = "
                      "'10.9.9.9' then signal sqlstate '45000' set message_text = 'insert refused'; end if; end"},
       "insert refused", older, {"10.0.0.1"}, older_rolled_back},
      {"a row enters the span after it was counted",
       {},
       "Table \"user\" changed during the span : 2 rows counted, 3 to delete.", older, {"10.0.0.1"},
       older_rolled_back, true},
      {"archive table without the archive's columns",
       {on_sqlite() ? "create table traf200103 (ip varchar(30))" : "create table traf200103 (ip varchar(30)) engine=InnoDB"},
       on_sqlite() ? "has no column named" : "Unknown column", all, {},
       "Span from '20010301102000' to '20010301110000' rolled back, its rows stay in table \"user\".\n"
       "Compacting stopped.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, since the triggers and tables of the previous one would
    // disturb it.
    SetUp();
    for (const std::string& s : c.setup) sql(s);
    seed({row("10.0.0.1", 5, 6, "20010301110000"), row("10.9.9.9", 100, 200, "20010301090000"),
          row("10.0.0.2", 300, 400, "20010301095000")});
    const std::pair<long long, long long> before = totals();
    // Called by the run before the transaction of each span. For the older span it inserts a row
    // at 09:30 over admin_, another connection, so the run has counted two rows and then meets
    // three.
    span_hook late_row = [&](const std::string& lower, const std::string&) {
      if (c.late_row && lower == "20010301084000")
        seed({{"10.9.9.8", 1, 1, "20010301093000", "20010301093000", 6, "m", 0}});
    };
    std::string out;
    EXPECT_EQ(compact("20010302120000", 24, 100, out, late_row), 1);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    // The added row was no part of the seeded data, so it is removed before rows and sums are
    // compared with the state before the run.
    if (c.late_row) sql("delete from user where ip='10.9.9.8'");
    // Without this, a shorter output would make the unsigned subtraction below wrap around.
    ASSERT_GE(out.size(), c.end.size());
    EXPECT_EQ(out.substr(out.size() - c.end.size()), c.end);
    EXPECT_EQ(user_rows(), c.user_after);
    EXPECT_EQ(totals(), before);
    EXPECT_EQ(rows_of("select ip from traf200103"), c.archived_ips);
  }
}

TEST_P(CompressorRun, DatesTheServerCannotGiveStopBeforeAnyChange) {
  // Two thousand million hours are about 228,000 years, too far back for either database, which
  // gives null. As many minutes are about 3,800 years: null on the server, but a negative year on
  // SQLite, hence the minus sign expected there. Both numbers still fit an int.
  struct {
    const char* what;
    int actuality;
    int minter;
    const char* said;
  } cases[] = {
      {"actuality before year 1", 2000000000, 100, "No valid actuality date from the database : 'NULL'"},
      // SQLite counts back past year 1 and gives more than 14 characters.
      {"lower bound before year 1", 24, 2000000000,
       on_sqlite() ? "No valid lower bound from the database : '-" : "No valid lower bound from the database : 'NULL'"},
  };
  // Seeded once for both cases, as neither may change anything; the end of the loop checks just
  // that.
  seed({row("10.0.0.1", 1, 1, "20010301110000")});
  const std::vector<std::string> before = user_rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(compact("20010302120000", c.actuality, c.minter, out), 1);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    // The closing message with its line end is 20 characters long.
    EXPECT_EQ(out.substr(out.size() - 20), "Compacting stopped.\n");
    EXPECT_EQ(user_rows(), before);
    EXPECT_TRUE(archive_tables().empty());
  }
}

TEST_P(CompressorRun, MissingUserTableStopsWithTheServersWords) {
  sql("drop table user");
  std::string out;
  EXPECT_EQ(compact("20010302120000", 24, 100, out), 1);
  // The output must begin with the error: counting the rows is the first statement, so no table
  // size may come before it.
  EXPECT_EQ(out.rfind("\nQuery failed : ", 0), 0u) << out;
  EXPECT_NE(out.find(std::string(on_sqlite() ? "no such table: user" : "doesn't exist") +
                     "\nStatement : select count(*) as size from user\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(tables(), std::vector<std::string>{});
}

}  // namespace

namespace {

// IPv6 rows are archived like any other: the longest address and network
// texts reach the archive whole, in a table made with the widths of user.
TEST_P(CompressorRun, Ipv6RowsReachTheArchiveWhole) {
  // Six groups with their colons make 30 characters and the dotted part 15, which is 45, the full
  // width of the ip column.
  const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  const std::string network = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127";
  ASSERT_EQ(longest.size(), 45u);
  // The first two rows share address, protocol and span, so they become one with 1+3 and 2+4. The
  // query below sorts by cin to get a fixed order: 4, 5, 7.
  seed({row(longest, 1, 2, "20010301110000", 6, network), row(longest, 3, 4, "20010301110500", 6, network),
        row("2001:db8:1::5", 5, 6, "20010301110000", 58, "2001:db8:1::/48"),
        row("10.0.0.1", 7, 8, "20010301110000")});
  std::string out;
  ASSERT_EQ(compact("20010302120000", 24, 100, out), 0) << out;
  EXPECT_EQ(rows_of("select ip, cin, cout, protnum, mask from traf200103 order by cin"),
            (std::vector<std::string>{longest + "|4|6|6|" + network, "2001:db8:1::5|5|6|58|2001:db8:1::/48",
                                      "10.0.0.1|7|8|6|10.0.0.0/8"}));
  if (on_sqlite()) return;  // a text of any length in any column
  EXPECT_EQ(rows_of(std::string("select column_name, character_maximum_length from information_schema.columns "
                                "where table_schema='") + DB + "' and table_name='traf200103' and data_type='varchar' "
                                "order by column_name"),
            (std::vector<std::string>{"ip|45", "mask|49"}));
}

}  // namespace
