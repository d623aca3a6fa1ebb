// Helpers of the writer's database tests: the connection values of the
// private server, statements and result rows as text, a fixture that empties
// the tables and captures the system log, and a second private server that a
// test may stop and start.
#pragma once

#include <arpa/inet.h>
#include <dbi/dbi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/db/db_session.h"
#include "common/base/debug_log.h"
#include "common/table/traffic_table.h"
#include "common/writer/writer.h"
#include "tests/support/sys_log_capture.h"
#include "tests/support/temp_path.h"

namespace writer_test {

inline uint32_t addr(const char* text) { return inet_addr(text); }

inline ipnetwork net(const char* number, int bits) {
  ipnetwork n;
  n.netnumber = addr(number);
  n.netmask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
  return n;
}

// 15 March 2001, 10:15:00 and 10:20:00 UTC.
constexpr time_t T1015 = 984651300;
constexpr time_t T1020 = 984651600;
inline time_t at_1020() { return T1020; }

inline ipdata record(const char* src, const char* dst, uint64_t bytes, uint64_t bytesout, uint8_t proto = 6) {
  ipdata r;
  r.src = addr(src);
  r.dst = addr(dst);
  r.proto = proto;
  r.bytes = bytes;
  r.bytesout = bytesout;
  r.count = 1;
  r.set_device_name("eth0");
  r.when = T1015;
  return r;
}

inline ipv6_network net6(const char* cidr) {
  ipv6_network n;
  EXPECT_EQ(parse_ipv6_network(cidr, n), ipv6_network_reading::ok) << cidr;
  return n;
}

inline ipdata record6(const char* src, const char* dst, uint64_t bytes, uint64_t bytesout) {
  ipdata r = record("0.0.0.0", "0.0.0.0", bytes, bytesout);
  ipv6_address s, d;
  EXPECT_TRUE(parse_ipv6_address(src, s));
  EXPECT_TRUE(parse_ipv6_address(dst, d));
  r.ipv6 = true;
  EXPECT_TRUE(r.set_hosts6(s, d));
  r.src = ipv6_fold(s);
  r.dst = ipv6_fold(d);
  return r;
}

// The private server of the ctest fixture, reached over its socket.
inline config connection_config() {
  config c;
  c.serveraddress = "localhost";
  c.mysqluser = "tollmark";
  c.mysqlpassword = "tollmark";
  c.mysqldatabase = "tollmark";
  c.writemode = "mysql";
  c.segment = {net("10.0.0.0", 24)};
  return c;
}

inline void use_socket(const std::string& socket) { setenv("MYSQL_UNIX_PORT", socket.c_str(), 1); }
inline std::string fixture_socket() { return std::string(TOLLMARK_MARIADB_DIR) + "/mysqld.sock"; }

// Rows of a query, columns joined by "|", NULL as NULL.
inline std::vector<std::string> rows(db_session& s, const std::string& query) {
  std::vector<std::string> out;
  dbi_result r = dbi_conn_query(s.handle(), query.c_str());
  if (r == nullptr) {
    const char* message = nullptr;
    dbi_conn_error(s.handle(), &message);
    ADD_FAILURE() << query << ": " << (message ? message : "");
    return out;
  }
  unsigned fields = dbi_result_get_numfields(r);
  while (dbi_result_next_row(r) != 0) {
    std::string row;
    for (unsigned i = 1; i <= fields; ++i) {
      if (i > 1) row += "|";
      if (dbi_result_field_is_null_idx(r, i)) {
        row += "NULL";
      } else {
        char* text = dbi_result_get_as_string_copy_idx(r, i);
        row += text ? text : "?";
        free(text);
      }
    }
    out.push_back(row);
  }
  dbi_result_free(r);
  return out;
}

inline std::string one(db_session& s, const std::string& query) {
  std::vector<std::string> r = rows(s, query);
  return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
}

// A table of bucket heads filled from records, each chained in front of its
// bucket as registration does.
struct table_of {
  explicit table_of(std::vector<ipdata>& records) {
    for (ipdata& r : records) {
      unsigned b = bucket_index(r.src, r.dst);
      r.next = heads[b];
      heads[b] = &r;
    }
  }
  traffic_table heads = {};
};

// The configuration of a database of the driver: the private server, or an
// SQLite file in dir (which the first connection gives the schema).
inline config driver_config(db_driver driver, const std::string& dir) {
  config c = connection_config();
  if (driver == db_driver::sqlite3) {
    c.dbdriver = db_driver::sqlite3;
    c.serveraddress.clear();
    c.mysqluser.clear();
    c.mysqlpassword.clear();
    c.mysqldatabase = dir + "/billing.db";
  }
  return c;
}

// The column's time as 14 digits YYYYMMDDhhmmss, read by the database's own
// date functions: an SQLite time stored in any other form reads as another
// time or none.
inline std::string stamp14(db_driver driver, const std::string& column) {
  return driver == db_driver::sqlite3 ? "strftime('%Y%m%d%H%M%S', " + column + ")"
                                      : "date_format(" + column + ", '%Y%m%d%H%i%S')";
}

// Empties the writer's tables, captures the system log and gives each test a
// configuration with its dump file in a temporary directory. A test of
// both_drivers runs once on the private server and once on an SQLite file.
class writer_db_test : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    use_socket(socket());
    std::string dir_template_text = test_support::temp_template("writer_db_test.XXXXXX");
    char* dir_template = dir_template_text.data();
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
    db_status status = db_status::ok;
    admin = db_session::open(driver_config(driver(), dir), status);
    ASSERT_NE(admin, nullptr) << "no database: " << (driver() == db_driver::sqlite3 ? dir : socket());
    for (const char* s : {"delete from user", "delete from vgroups", "delete from staff",
                          "delete from writer_progress", "drop trigger if exists refuse_row"})
      ASSERT_TRUE(admin->execute(s)) << s;
    // libdbi's SQLite 3 driver hangs on a select that names a column whose
    // name holds "from" (it looks for the table after that word): the
    // tests read timefrom through a view.
    if (on_sqlite()) {
      ASSERT_TRUE(admin->execute("create view user_rows as select ip, cin, cout, " + stamp("timefrom") +
                                 " as began, " + stamp("timeto") + " as ended, protnum, mask, remote, ipport, "
                                 "remport, vg_id, typeof(timefrom) as kind, timefrom || '' as began_text, "
                                 "timeto || '' as ended_text from user"));
    }
    configuration = std::make_unique<config>(driver_config(driver(), dir));
    configuration->dumpname = dir + "/dump";
    configuration->filename = dir + "/log";
    logged.clear();
  }
  void TearDown() override {
    configuration.reset();
    admin.reset();
    std::filesystem::remove_all(dir);
  }
  virtual std::string socket() const { return fixture_socket(); }
  virtual db_driver driver() const { return db_driver::mysql; }
  bool on_sqlite() const { return driver() == db_driver::sqlite3; }
  std::string stamp(const std::string& column) const { return stamp14(driver(), column); }
  // The eleven columns of user, the times as 14 digits.
  std::string row_query() const {
    return on_sqlite() ? "select ip, cin, cout, began, ended, protnum, mask, remote, ipport, remport, vg_id "
                         "from user_rows"
                       : "select ip, cin, cout, " + stamp("timefrom") + ", " + stamp("timeto") +
                             ", protnum, mask, remote, ipport, remport, vg_id from user";
  }

  // Stores the records through the writer as a writer child would, with the
  // clock fixed at 10:20; counts: where the writer adds its counts.
  store_result store(std::vector<ipdata>& records, size_t batch = 5000, writer_counts* counts = nullptr) {
    table_of table(records);
    store_options options;
    options.batch_records = batch;
    options.clock = at_1020;
    options.counts = counts;
    return store_records(table.heads, static_cast<uint32_t>(records.size()), *configuration, options);
  }
  // A writer with no records of its own: it stores what the spool holds.
  store_result store_spool_only() {
    std::vector<ipdata> none;
    return store(none);
  }
  bool was_logged(int priority, const std::string& text) const { return log_.has(priority, text); }
  void sql(const std::string& statement) { ASSERT_TRUE(admin->execute(statement)) << statement; }
  std::string spool() const { return configuration->dumpname + ".spool"; }
  size_t spooled_count() const {
    std::ifstream in(spool());
    size_t lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    return lines < 2 ? 0 : lines - 2;
  }

  test_support::sys_log_capture log_;
  std::vector<test_support::log_line>& logged = log_.lines;
  std::unique_ptr<db_session> admin;
  std::string dir;
  config_ptr configuration;  // the record the writer follows
};

// The tests that hold for both databases: TEST_P on a class of this, with
// INSTANTIATE_BOTH_DRIVERS(Class). The SQLite rows need no server.
class both_drivers : public writer_db_test, public ::testing::WithParamInterface<db_driver> {
 protected:
  db_driver driver() const override { return GetParam(); }
};

}  // namespace writer_test

inline void PrintTo(db_driver driver, std::ostream* out) { *out << dialect_of(driver).name; }

namespace writer_test {

inline std::string driver_name(const ::testing::TestParamInfo<db_driver>& info) {
  return dialect_of(info.param).name;
}

#define INSTANTIATE_BOTH_DRIVERS(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Drivers, suite, ::testing::Values(db_driver::mysql, db_driver::sqlite3), \
                           writer_test::driver_name)

// Gone, or a zombie that nobody reaped yet.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A private server of the test's own, in its own directory, that the test
// stops and starts (by the server's pid) while the data stay.
class own_server {
 public:
  explicit own_server(std::string dir) : dir_(std::move(dir)) {}
  ~own_server() {
    stop();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove(start_log());
  }
  bool start() {
    std::string command = "bash -c '. \"" + std::string(TOLLMARK_SOURCE) +
                          "/tests/lib/mariadb.sh\" && mariadb_start \"$0\" " + port_arg() +
                          " && echo $MARIADB_PORT >\"$0/port\"' \"" + dir_ + "\" >\"" + start_log() + "\" 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::ifstream log(start_log());
      std::cerr << "the server in " << dir_ << " did not start:\n" << log.rdbuf();
      return false;
    }
    std::ifstream port(dir_ + "/port"), pid(dir_ + "/mysqld.pid");
    port >> port_;
    pid >> pid_;
    return pid_ > 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 600 && process_alive(pid_); ++i) usleep(50000);
    if (process_alive(pid_)) kill(pid_, SIGKILL);
    for (int i = 0; i < 100 && process_alive(pid_); ++i) usleep(50000);
    pid_ = 0;
  }
  std::string socket() const { return dir_ + "/mysqld.sock"; }

 private:
  std::string port_arg() const { return port_ > 0 ? std::to_string(port_) : ""; }
  std::string start_log() const { return dir_ + ".start.log"; }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace writer_test
