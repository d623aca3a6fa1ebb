// The writer when the database fails: nothing half-stored, nothing lost,
// nothing stored twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/records/record_line.h"
#include "common/writer/spool.h"
#include "common/writer/writer.h"
#include "tests/db/writer_fixture.h"

namespace {

using namespace writer_test;

class WriterFailure : public writer_db_test {
 protected:
  // Two accounts: 10.0.0.1 is account 1, 10.0.0.2 account 2.
  void two_accounts() {
    sql("insert into staff values ('10.0.0.1/32', 1), ('10.0.0.2/32', 2)");
    sql("insert into vgroups values (1, 0, NULL), (2, 0, NULL)");
  }
  // All in one bucket, so the table holds them in reverse: the writer meets
  // the two of account 1 first, then the two of account 2.
  static std::vector<ipdata> four_records() {
    return {record("10.0.0.2", "192.168.1.4", 4000, 1), record("10.0.0.2", "192.168.1.3", 300, 1),
            record("10.0.0.1", "192.168.1.2", 20, 1), record("10.0.0.1", "192.168.1.1", 1, 1)};
  }
  // The byte counts 1, 20, 300 and 4000 use separate digits, so a wrong total shows which record
  // is missing or doubled: account 1 owes 1 + 20 = 21, account 2 owes 300 + 4000 = 4300.
  void expect_four_stored_once() {
    EXPECT_EQ(rows(*admin, "select remote, cin, vg_id from user order by remote"),
              (std::vector<std::string>{"192.168.1.1|1|1", "192.168.1.2|20|1", "192.168.1.3|300|2",
                                        "192.168.1.4|4000|2"}));
    EXPECT_EQ(rows(*admin, "select vg_id, c_limit from vgroups order by vg_id"),
              (std::vector<std::string>{"1|-21", "2|-4300"}));
    EXPECT_EQ(one(*admin, "select count(*) from writer_progress"), "0");
    EXPECT_FALSE(std::filesystem::exists(spool()));
  }

  // A second connection holds the row of account 2, so that a writer's batch
  // that charges it waits.
  std::unique_ptr<db_session> hold_account_2() {
    db_status status = db_status::ok;
    std::unique_ptr<db_session> locker = db_session::open(connection_config(), status);
    EXPECT_NE(locker, nullptr);
    // An EXPECT does not leave the function, and an ASSERT can't be used in one that returns a
    // value, so the null case is handled by hand.
    if (locker == nullptr) return nullptr;
    // Without an open transaction the row lock would end with the select. It lasts until the
    // caller rolls back or drops the returned session.
    EXPECT_TRUE(locker->execute("start transaction"));
    EXPECT_TRUE(locker->execute("select c_limit from vgroups where vg_id=2 for update"));
    return locker;
  }

  // The id of the connection whose charge waits for the held row; 0 when
  // none shows within the bound.
  std::string waiting_writer() {
    // 600 tries 50 ms apart, about 30 seconds.
    for (int i = 0; i < 600; ++i) {
      std::vector<std::string> id =
          rows(*admin, "select id from information_schema.processlist where info like 'update vgroups%'");
      // The query can't find itself, as its own text begins with select and not with update
      // vgroups.
      if (!id.empty()) return id[0];
      usleep(50000);
    }
    // Callers check for the empty string before they use the id in a kill statement.
    return "";
  }

  // A writer child of our own, as the agent forks it.
  pid_t fork_writer(std::vector<ipdata>& records, size_t batch) {
    pid_t pid = fork();
    if (pid == 0) {
      sys_log_hook() = [](int, const char*) {};
      table_of table(records);
      store_options options;
      options.batch_records = batch;
      options.clock = at_1020;
      _exit(store_exit_status(store_records(table.heads, static_cast<uint32_t>(records.size()), *configuration, options)));
    }
    return pid;
  }
  // Exit status of the child, -1 when it did not end within the bound (it
  // is killed then), -2 when a signal ended it.
  static int reap(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

// Failures that both databases answer alike, each in its own words.
class WriterRefusal : public both_drivers {
 protected:
  // The database's name in the writer's messages, and the text its driver
  // gives.
  std::string name() const { return configuration->mysqldatabase; }
};
INSTANTIATE_BOTH_DRIVERS(WriterRefusal);

TEST_P(WriterRefusal, RefusedRowIsSpooledAndTheRestStored) {
  sql("insert into staff values ('10.0.0.0/24', 17)");
  sql("insert into vgroups values (17, 0, NULL)");
  sql(on_sqlite() ? "create trigger refuse_row before insert on user for each row when new.remote = '192.168.9.9' "
                    "begin select raise(abort, 'refused'); end"
                  : "create trigger refuse_row before insert on user for each row "
                    "if new.remote = '192.168.9.9' then signal sqlstate '45000' set message_text = 'refused'; end if");
  const std::string answer = on_sqlite() ? "19: refused" : "1644: refused";
  std::vector<ipdata> records;
  for (const char* remote : {"192.168.1.1", "192.168.1.2", "192.168.9.9", "192.168.1.4", "192.168.1.5"})
    records.push_back(record("10.0.0.5", remote, 100, 1));
  records[2].bytes = 7;

  store_result r = store(records, 2);
  EXPECT_EQ(r.status, store_status::db_write_failed);
  EXPECT_EQ(store_exit_status(r), 1);
  EXPECT_EQ(r.stored, 4u);
  EXPECT_EQ(r.spooled, 1u);
  EXPECT_EQ(r.lost, 0u);
  log_store_failure(r, *configuration);
  EXPECT_TRUE(was_logged(LOG_ERR, "error writing to database " + name() + ": " + answer + "\n"));
  EXPECT_TRUE(was_logged(LOG_ERR, "database statement failed: " + answer + "\n"));
  EXPECT_EQ(one(*admin, "select count(*), sum(cin) from user"), "4|400");
  EXPECT_EQ(one(*admin, "select c_limit from vgroups"), "-400");
  std::vector<spooled_record> left;
  ASSERT_TRUE(spool_load(spool(), left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].record.dst, addr("192.168.9.9"));

  sql("drop trigger refuse_row");
  r = store_spool_only();
  EXPECT_EQ(r.status, store_status::ok);
  EXPECT_EQ(one(*admin, "select count(*), sum(cin), count(distinct remote) from user"), "5|407|5");
  EXPECT_EQ(one(*admin, "select c_limit from vgroups"), "-407");
  EXPECT_FALSE(std::filesystem::exists(spool()));
  EXPECT_EQ(one(*admin, "select count(*) from writer_progress"), "0");
}

// A database without the schema: the database's text, then which file to
// load; the records wait in the spool until it is loaded.
TEST_P(WriterRefusal, DatabaseWithoutStaffSaysWhichFileToLoad) {
  sql("alter table staff rename to staff_aside");
  std::vector<ipdata> records = {record("10.0.0.5", "192.168.1.1", 100, 1)};
  store_result r = store(records, 2);
  sql("alter table staff_aside rename to staff");
  EXPECT_EQ(r.status, store_status::db_write_failed);
  EXPECT_EQ(r.spooled, 1u);
  log_store_failure(r, *configuration);
  const std::string answer = on_sqlite() ? "1: no such table: staff" : "1146: Table 'tollmark.staff' doesn't exist";
  EXPECT_TRUE(was_logged(LOG_ERR, "database statement failed: " + answer + "\n"));
  EXPECT_TRUE(was_logged(LOG_ERR, "table staff is missing: load " +
                                      std::string(on_sqlite() ? "schema-sqlite.sql" : "schema.sql") +
                                      " into database " + name() + "\n"));
  EXPECT_TRUE(was_logged(LOG_ERR, "error writing to database " + name() + ": " + answer + "\n"));
  EXPECT_EQ(store_spool_only().status, store_status::ok);
  EXPECT_EQ(one(*admin, "select count(*), sum(cin) from user"), "1|100");
}

TEST_F(WriterFailure, ConnectionLostMidwayKeepsTheCommittedBatch) {
  two_accounts();
  std::vector<ipdata> records = four_records();
  {
    table_of table(records);
    // The test depends on this order. If a record of account 2 came first, the first batch would
    // already wait for the lock and nothing would be committed.
    ASSERT_EQ(table_records(table.heads)[0]->dst, addr("192.168.1.1"));
  }
  std::unique_ptr<db_session> locker = hold_account_2();
  ASSERT_NE(locker, nullptr);
  pid_t writer = fork_writer(records, 2);
  ASSERT_GT(writer, 0);
  std::string id = waiting_writer();
  ASSERT_NE(id, "");
  EXPECT_EQ(one(*admin, "select count(*) from user"), "2");  // the first batch is in
  // Cuts the writer off while its second charge waits. It ends with 1, a failed write, not with
  // the 255 of a failed connection.
  sql("kill connection " + id);
  EXPECT_EQ(reap(writer), 1);
  // Released only now; done before the kill, it would have let the second batch go through.
  ASSERT_TRUE(locker->execute("rollback"));
  EXPECT_EQ(spooled_count(), 2u);

  EXPECT_EQ(store_spool_only().status, store_status::ok);
  expect_four_stored_once();
}

TEST_F(WriterFailure, WriterKilledAfterACommitDoesNotStoreTwice) {
  two_accounts();
  std::vector<ipdata> records = four_records();
  configuration->mysqldatabase.clear();  // no connection: everything goes to the spool
  ASSERT_EQ(store(records).status, store_status::db_unavailable);
  ASSERT_EQ(spooled_count(), 4u);
  configuration->mysqldatabase = "tollmark";

  std::unique_ptr<db_session> locker = hold_account_2();
  ASSERT_NE(locker, nullptr);
  std::vector<ipdata> none;
  pid_t writer = fork_writer(none, 2);
  ASSERT_GT(writer, 0);
  std::string id = waiting_writer();
  ASSERT_NE(id, "");
  EXPECT_EQ(one(*admin, "select count(*) from user"), "2");
  EXPECT_EQ(one(*admin, "select first_seq, last_seq from writer_progress"), "1|2");
  kill(writer, SIGKILL);  // committed the first batch, spool not yet rewritten
  EXPECT_EQ(reap(writer), -2);
  sql("kill connection " + id);
  ASSERT_TRUE(locker->execute("rollback"));
  EXPECT_EQ(spooled_count(), 4u);

  store_result r = store_spool_only();
  EXPECT_EQ(r.status, store_status::ok);
  EXPECT_EQ(r.stored, 4u);
  expect_four_stored_once();
}

// A server of the test's own, stopped before a write and started again.
class WriterServerDown : public WriterFailure {
 protected:
  // One server serves the whole suite. If it does not start, the pointer stays null and SetUp
  // fails each test before it touches a database.
  static void SetUpTestSuite() {
    server = new own_server(std::string(TOLLMARK_MARIADB_DIR) + "-writer-down");
    if (!server->start()) {
      delete server;
      server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr) << "second private server did not start";
    WriterFailure::SetUp();
  }
  // The base SetUp calls this to point the client library at a socket, so the override moves both
  // admin and the writer to this server.
  std::string socket() const override { return server ? server->socket() : fixture_socket(); }
  // The old admin session went down with the server; a new one is needed to read the tables after
  // a restart.
  void reconnect() {
    db_status status = db_status::ok;
    admin = db_session::open(connection_config(), status);
    ASSERT_NE(admin, nullptr);
  }
  static own_server* server;
};
own_server* WriterServerDown::server = nullptr;

TEST_F(WriterServerDown, SpooledWhileDownStoredOnceWhenBack) {
  two_accounts();
  std::vector<ipdata> first = four_records();
  first.pop_back();  // three records while the server is down
  server->stop();
  admin.reset();

  store_result r = store(first);
  EXPECT_EQ(r.status, store_status::db_unavailable);
  EXPECT_EQ(store_exit_status(r), 255);
  EXPECT_EQ(r.spooled, 3u);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_TRUE(was_logged(LOG_INFO, "Connection to database failed.\nCheck connection parameters in /etc/billing.conf"));
  logged.clear();
  log_store_failure(r, *configuration);  // the database writer's own message stands alone
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(spooled_count(), 3u);

  ASSERT_TRUE(server->start());
  reconnect();
  std::vector<ipdata> second = {record("10.0.0.1", "192.168.1.1", 1, 1)};
  r = store(second);
  EXPECT_EQ(r.status, store_status::ok);
  EXPECT_EQ(r.stored, 4u);
  expect_four_stored_once();
  EXPECT_EQ(rows(*admin, "select distinct " + stamp("timefrom") + " from user"),
            std::vector<std::string>{"20010315101500"});
}

}  // namespace
