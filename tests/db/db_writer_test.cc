// The database writer against the private server: rows, charges and the
// account lookup as the writer child stores them.
#include "common/db/db_session.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/writer/writer.h"
#include "tests/db/writer_fixture.h"

namespace {

using namespace writer_test;

// Each test runs on the private server and on an SQLite file.
class DbWriter : public both_drivers {};
INSTANTIATE_BOTH_DRIVERS(DbWriter);

class DbWriterServer : public writer_db_test {};

TEST_P(DbWriter, StoresTheRowAndChargesTheAccountOfTheLocalAddress) {
  sql("insert into staff values ('10.0.0.0/24', 17)");
  sql("insert into vgroups values (17, 100000, '2001-01-01 00:00:00')");
  std::vector<ipdata> records = {record("10.0.0.5", "192.168.1.1", 900, 300)};
  store_result r = store(records);
  EXPECT_EQ(r.status, store_status::ok);
  EXPECT_EQ(r.stored, 1u);
  EXPECT_EQ(store_exit_status(r), 0);
  EXPECT_EQ(one(*admin, row_query()),
            "10.0.0.5|900|300|20010315101500|20010315102000|6|10.0.0.0/24|192.168.1.1|0|0|17");
  EXPECT_EQ(one(*admin, "select vg_id, c_limit, " + stamp("pay_time") + " from vgroups"), "17|99100|20010101000000");
  // The times as the file keeps them: text that SQLite's date functions read
  // as local time, never a number they would read as a Julian day.
  if (on_sqlite()) {
    EXPECT_EQ(one(*admin, "select kind, began_text, ended_text from user_rows"),
              "text|2001-03-15 10:15:00|2001-03-15 10:20:00");
  }
  EXPECT_EQ(one(*admin, "select count(*) from writer_progress"), "0");
  EXPECT_FALSE(std::filesystem::exists(spool()));
}

TEST_P(DbWriter, LocalSideDecidesAddressLabelAndAccount) {
  configuration->segment = {net("10.0.0.0", 24)};
  sql("insert into staff values ('10.0.0.0/24', 17), ('172.16.0.0/16', 9), ('192.168.1.0/24', 5)");
  sql("insert into vgroups values (17, 0, NULL), (9, 0, NULL), (5, 0, NULL)");
  std::vector<ipdata> records = {
      record("10.0.0.5", "192.168.1.1", 100, 1),    // source local
      record("192.168.1.2", "10.0.0.6", 200, 2),    // destination local
      record("192.168.1.3", "172.16.0.1", 400, 3),  // neither: the destination's account, no label
  };
  ASSERT_EQ(store(records).status, store_status::ok);
  EXPECT_EQ(rows(*admin, "select ip, cin, cout, mask, remote, vg_id from user order by cin"),
            (std::vector<std::string>{"10.0.0.5|100|1|10.0.0.0/24|192.168.1.1|17",
                                      "10.0.0.6|200|2|10.0.0.0/24|192.168.1.2|17",
                                      "172.16.0.1|400|3||192.168.1.3|9"}));
  EXPECT_EQ(rows(*admin, "select vg_id, c_limit from vgroups order by vg_id"),
            (std::vector<std::string>{"5|0", "9|-400", "17|-300"}));
}

// Each staff row goes in front of those read before it and the lookup takes
// the first match: of overlapping networks the row the server returns last
// wins, for IPv4 and IPv6 rows alike. The server returns the rows of this
// table in the order they were inserted.
TEST_P(DbWriter, OfOverlappingNetworksTheRowReturnedLastWins) {
  configuration->segment = {net("10.0.0.0", 8)};
  configuration->segment6 = {net6("2001:db8::/32")};
  struct {
    const char* name;
    std::vector<std::string> staff;  // in the order the server returns them
    const char* address;
    const char* account;
  } cases[] = {
      {"/8 first, /16 second", {"('10.0.0.0/8', 1)", "('10.1.0.0/16', 2)"}, "10.1.2.3", "2"},
      {"/16 first, /8 second", {"('10.1.0.0/16', 2)", "('10.0.0.0/8', 1)"}, "10.1.2.3", "1"},
      {"/8 first, /16 second, an address only the /8 holds", {"('10.0.0.0/8', 1)", "('10.1.0.0/16', 2)"},
       "10.2.0.1", "1"},
      {"the same network twice", {"('10.0.0.0/24', 4)", "('10.0.0.0/24', 5)"}, "10.0.0.7", "5"},
      {"host bits set never match", {"('10.0.0.5/24', 3)"}, "10.0.0.5", "0"},
      {"a match, then host bits set", {"('10.0.0.0/8', 1)", "('10.0.0.5/24', 3)"}, "10.0.0.5", "1"},
      {"no staff at all", {}, "10.0.0.5", "0"},
      {"IPv6: /48 first, /64 second", {"('2001:db8:1::/48', 21)", "('2001:db8:1:5::/64', 22)"}, "2001:db8:1:5::9",
       "22"},
      {"IPv6: /64 first, /48 second", {"('2001:db8:1:5::/64', 22)", "('2001:db8:1::/48', 21)"}, "2001:db8:1:5::9",
       "21"},
      {"IPv6: the same network twice", {"('2001:db8:1::/48', 21)", "('2001:db8:1::/48', 23)"}, "2001:db8:1::1",
       "23"},
      // The two families' rows interleaved: each family keeps its own order.
      {"mixed: IPv4 /16 last", {"('10.0.0.0/8', 1)", "('2001:db8:1::/48', 21)", "('10.1.0.0/16', 2)",
                                "('2001:db8:1:5::/64', 22)"}, "10.1.2.3", "2"},
      {"mixed: IPv6 /64 last", {"('10.0.0.0/8', 1)", "('2001:db8:1::/48', 21)", "('10.1.0.0/16', 2)",
                                "('2001:db8:1:5::/64', 22)"}, "2001:db8:1:5::9", "22"},
      {"mixed: IPv4 /8 last", {"('10.1.0.0/16', 2)", "('2001:db8:1:5::/64', 22)", "('10.0.0.0/8', 1)",
                               "('2001:db8:1::/48', 21)"}, "10.1.2.3", "1"},
      {"mixed: IPv6 /48 last", {"('10.1.0.0/16', 2)", "('2001:db8:1:5::/64', 22)", "('10.0.0.0/8', 1)",
                                "('2001:db8:1::/48', 21)"}, "2001:db8:1:5::9", "21"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sql("delete from staff");
    sql("delete from user");
    for (const std::string& row : k.staff) sql("insert into staff values " + row);
    const bool ipv6 = strchr(k.address, ':') != nullptr;
    std::vector<ipdata> records = {ipv6 ? record6(k.address, "2001:4860::1", 10, 10)
                                        : record(k.address, "1.1.1.1", 10, 10)};
    ASSERT_EQ(store(records).status, store_status::ok);
    EXPECT_EQ(one(*admin, "select vg_id from user"), k.account);
  }
}

TEST_P(DbWriter, AccountZeroIsChargedToo) {
  sql("insert into vgroups values (0, 1000, NULL), (17, 1000, NULL)");
  sql("insert into staff values ('10.0.0.0/24', 17)");
  std::vector<ipdata> records = {record("1.2.3.4", "5.6.7.8", 250, 7), record("10.0.0.9", "5.6.7.8", 0, 70)};
  ASSERT_EQ(store(records).status, store_status::ok);
  EXPECT_EQ(rows(*admin, "select vg_id, cin from user order by vg_id"),
            (std::vector<std::string>{"0|250", "17|0"}));
  EXPECT_EQ(rows(*admin, "select vg_id, c_limit from vgroups order by vg_id"),
            (std::vector<std::string>{"0|750", "17|1000"}));
}

// A local address that no staff network holds: its row has vg_id 0, and the
// write says once how many such records it stored, with their bytes in and
// one of their addresses, and adds them to the agent's counts as its
// batches commit. A row of account 0 owns its addresses like any other.
TEST_P(DbWriter, RecordsOfNoStaffNetworkAreSaidOnceAWriteAndCounted) {
  configuration->segment = {net("10.0.0.0", 8)};
  configuration->segment6 = {net6("2001:db8::/32")};
  sql("insert into staff values ('10.0.0.0/24', 17), ('10.9.0.0/16', 0), ('2001:db8:1::/48', 21)");
  const std::vector<ipdata> owned = {record("10.0.0.5", "8.8.8.8", 1000, 1), record("8.8.8.8", "10.9.1.1", 2000, 2),
                                     record6("2001:db8:1::5", "2001:4860::1", 4000, 3)};
  std::vector<ipdata> several;
  for (int k = 1; k <= 5; ++k) several.push_back(record(("8.8.8." + std::to_string(k)).c_str(), "10.0.1.12", 100, 1));
  const struct {
    const char* name;
    std::vector<ipdata> unowned;
    size_t batch;
    const char* line;  // null: none
    uint64_t records, bytes;
  } cases[] = {
      {"every address owned", {}, 5000, nullptr, 0, 0},
      {"an IPv4 source", {record("10.0.1.12", "8.8.8.8", 250, 7)}, 5000,
       "1 records (250 bytes in) belong to no staff network (for example 10.0.1.12); stored with vg_id 0, "
       "not charged\n", 1, 250},
      {"an IPv6 destination", {record6("2001:4860::1", "2001:db8:9::12", 600, 1)}, 5000,
       "1 records (600 bytes in) belong to no staff network (for example 2001:db8:9::12); stored with vg_id 0, "
       "not charged\n", 1, 600},
      {"several, over batches of two", several, 2,
       "5 records (500 bytes in) belong to no staff network (for example 10.0.1.12); stored with vg_id 0, "
       "not charged\n", 5, 500},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sql("delete from user");
    logged.clear();
    std::vector<ipdata> records = owned;
    records.insert(records.end(), k.unowned.begin(), k.unowned.end());
    writer_counts counts;
    store_result r = store(records, k.batch, &counts);
    ASSERT_EQ(r.status, store_status::ok);
    EXPECT_EQ(one(*admin, "select count(*), coalesce(sum(cin), 0) from user where vg_id = 0 and ip <> '10.9.1.1'"),
              std::to_string(k.records) + "|" + std::to_string(k.bytes));
    size_t said = 0;
    for (const auto& [priority, text] : logged)
      if (text.find("belong to no staff network") != std::string::npos) ++said;
    EXPECT_EQ(said, k.line != nullptr ? 1u : 0u);
    if (k.line != nullptr) {
      EXPECT_TRUE(was_logged(LOG_NOTICE, k.line));
    }
    EXPECT_EQ(counts.unowned_records.load(), k.records);
    EXPECT_EQ(counts.unowned_bytes.load(), k.bytes);
  }
}

TEST_P(DbWriter, EmptyTableConnectsAndStoresNothing) {
  sql("insert into vgroups values (0, 1000, NULL)");
  std::vector<ipdata> none;
  store_result r = store(none);
  EXPECT_EQ(r.status, store_status::ok);
  EXPECT_EQ(r.stored, 0u);
  EXPECT_EQ(one(*admin, "select count(*) from user"), "0");
  EXPECT_EQ(one(*admin, "select c_limit from vgroups"), "1000");
  EXPECT_TRUE(logged.empty());
}

TEST_P(DbWriter, DisabledFieldsLeaveNullAndTheChargeStays) {
  sql("insert into staff values ('10.0.0.0/24', 17)");
  struct {
    std::vector<int> fields;
    const char* src;
    const char* dst;
    const char* row;
  } cases[] = {
      {{2}, "10.0.0.5", "192.168.1.1", "10.0.0.5|900|300|NULL|10.0.0.0/24|192.168.1.1|0|0|17"},
      {{3}, "10.0.0.5", "192.168.1.1", "NULL|900|300|6|10.0.0.0/24|192.168.1.1|0|0|17"},
      {{4}, "10.0.0.5", "192.168.1.1", "10.0.0.5|900|300|6|10.0.0.0/24|192.168.1.1|NULL|0|17"},
      {{5}, "10.0.0.5", "192.168.1.1", "10.0.0.5|900|300|6|10.0.0.0/24|NULL|0|0|17"},
      {{6}, "10.0.0.5", "192.168.1.1", "10.0.0.5|900|300|6|10.0.0.0/24|192.168.1.1|0|NULL|17"},
      {{8}, "10.0.0.5", "192.168.1.1", "10.0.0.5|NULL|300|6|10.0.0.0/24|192.168.1.1|0|0|17"},
      {{9}, "10.0.0.5", "192.168.1.1", "10.0.0.5|900|NULL|6|10.0.0.0/24|192.168.1.1|0|0|17"},
      {{12}, "10.0.0.5", "192.168.1.1", "10.0.0.5|900|300|6|NULL|192.168.1.1|0|0|17"},
      {{7, 10, 11}, "10.0.0.5", "192.168.1.1", "10.0.0.5|900|300|6|10.0.0.0/24|192.168.1.1|0|0|17"},
      // With a local destination, field 3 is the remote column.
      {{3, 4}, "192.168.1.1", "10.0.0.5", "10.0.0.5|900|300|6|10.0.0.0/24|NULL|0|NULL|17"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.row);
    sql("delete from user");
    sql("delete from vgroups");
    sql("insert into vgroups values (17, 10000, NULL)");
    configuration->disabled = 0;
    for (int f : k.fields) configuration->disabled |= 1 << f;
    std::vector<ipdata> records = {record(k.src, k.dst, 900, 300)};
    ASSERT_EQ(store(records).status, store_status::ok);
    EXPECT_EQ(one(*admin, "select ip, cin, cout, protnum, mask, remote, ipport, remport, vg_id from user"), k.row);
    EXPECT_EQ(one(*admin, "select c_limit from vgroups"), "9100");
  }
}

TEST_P(DbWriter, SumsBeyond32BitsInTheRowsAndInTheChargeOfSeveralAccounts) {
  sql("insert into staff values ('10.0.0.0/25', 17), ('10.0.0.128/25', 18)");
  sql("insert into vgroups values (17, 0, NULL), (18, 0, NULL)");
  std::vector<ipdata> records = {record("10.0.0.5", "192.168.1.1", 4325310000u, 9000000000000000000u),
                                 record("10.0.0.6", "192.168.1.1", 4294967296u, 0),
                                 record("10.0.0.200", "192.168.1.1", 5000000000u, 4294967295u)};
  ASSERT_EQ(store(records).status, store_status::ok);
  EXPECT_EQ(rows(*admin, "select ip, cin, cout from user order by ip"),
            (std::vector<std::string>{"10.0.0.200|5000000000|4294967295", "10.0.0.5|4325310000|9000000000000000000",
                                      "10.0.0.6|4294967296|0"}));
  EXPECT_EQ(rows(*admin, "select vg_id, c_limit from vgroups order by vg_id"),
            (std::vector<std::string>{"17|-8620277296", "18|-5000000000"}));
}

TEST_P(DbWriter, BatchesStoreEveryRowAndChargeEachAccountItsSum) {
  std::string staff = "insert into staff values ('10.0.0.1/32', 1)";
  std::string vgroups = "insert into vgroups values (1, 0, NULL)";
  for (int k = 2; k <= 7; ++k) {
    staff += ", ('10.0.0." + std::to_string(k) + "/32', " + std::to_string(k) + ")";
    vgroups += ", (" + std::to_string(k) + ", 0, NULL)";
  }
  sql(staff);
  sql(vgroups);
  for (size_t batch : {size_t{1}, size_t{4}, size_t{5000}}) {
    SCOPED_TRACE(batch);
    sql("delete from user");
    sql("update vgroups set c_limit = 0");
    std::vector<ipdata> records;
    std::map<int, long long> expected;
    for (int i = 0; i < 60; ++i) {
      std::string src = "10.0.0." + std::to_string(1 + i % 7);
      std::string dst = "192.168.0." + std::to_string(i);
      records.push_back(record(src.c_str(), dst.c_str(), static_cast<uint32_t>(i * 10 + 1), 5));
      expected[1 + i % 7] -= i * 10 + 1;
    }
    ASSERT_EQ(store(records, batch).status, store_status::ok);
    EXPECT_EQ(one(*admin, "select count(*), count(distinct remote), sum(cin) from user"), "60|60|17760");
    std::vector<std::string> want;
    for (const auto& [account, limit] : expected) want.push_back(std::to_string(account) + "|" + std::to_string(limit));
    EXPECT_EQ(rows(*admin, "select vg_id, c_limit from vgroups order by vg_id"), want);
    EXPECT_EQ(one(*admin, "select count(*) from writer_progress"), "0");
  }
}

// One batch charging 700 accounts: one statement, whatever bounds the
// database puts on a compound select (SQLite's is 500 terms).
TEST_P(DbWriter, OneBatchChargesSevenHundredAccounts) {
  std::string staff = "insert into staff values ", vgroups = "insert into vgroups values ";
  std::vector<ipdata> records;
  for (int k = 1; k <= 700; ++k) {
    const std::string host = "10.0." + std::to_string(k / 250) + "." + std::to_string(k % 250);
    staff += (k == 1 ? "('" : ", ('") + host + "/32', " + std::to_string(k) + ")";
    vgroups += (k == 1 ? "(" : ", (") + std::to_string(k) + ", 1000, NULL)";
    records.push_back(record(host.c_str(), "192.168.1.1", static_cast<uint64_t>(k), 1));
  }
  configuration->segment = {net("10.0.0.0", 16)};
  sql(staff);
  sql(vgroups);
  ASSERT_EQ(store(records).status, store_status::ok);
  EXPECT_EQ(one(*admin, "select count(*), sum(c_limit), min(c_limit), max(c_limit) from vgroups"),
            "700|454650|300|999");
  EXPECT_EQ(one(*admin, "select count(*), sum(cin) from user"), "700|245350");
}

TEST_P(DbWriter, InvalidStaffRowsAreSkippedWithALogLine) {
  sql("insert into staff values ('10.0.0.0/24', 17), (NULL, 1), ('10.0.0.0', 2), ('10.0.0.0/33', 3), "
      "('1.2.3.0/24'' or 1', 4), ('x''); drop table', 6), ('10.0.0.0/0x18', 7), ('10.0.0.0/030 ', 8)");
  db_status status = db_status::ok;
  std::unique_ptr<db_session> s = db_session::open(*configuration, status);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->read_staff(nullptr));
  std::vector<uint32_t> accounts;
  for (const staffnetwork& n : s->staff()) {
    EXPECT_EQ(n.netmask, htonl(0xFFFFFF00u));
    accounts.push_back(n.vg_id);
  }
  EXPECT_EQ(accounts, (std::vector<uint32_t>{8, 7, 17}));  // the last row returned first
  for (const char* line : {"staff entry NULL of vg_id 1 is not a network a.b.c.d/n, skipped\n",
                           "staff entry 10.0.0.0 of vg_id 2 is not a network a.b.c.d/n, skipped\n",
                           "staff entry 10.0.0.0/33 of vg_id 3 is not a network a.b.c.d/n, skipped\n",
                           "staff entry 1.2.3.0/24' or 1 of vg_id 4 is not a network a.b.c.d/n, skipped\n",
                           "staff entry x'); drop table of vg_id 6 is not a network a.b.c.d/n, skipped\n"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(was_logged(LOG_WARNING, line));
  }
  EXPECT_EQ(one(*admin, "select count(*) from staff"), "8");
}

TEST_P(DbWriter, MissingDatabaseNameIsAConnectionFailure) {
  configuration->mysqldatabase.clear();
  std::vector<ipdata> records = {record("10.0.0.5", "192.168.1.1", 900, 300)};
  store_result r = store(records);
  EXPECT_EQ(r.status, store_status::db_unavailable);
  EXPECT_EQ(store_exit_status(r), 255);
  EXPECT_EQ(r.spooled, 1u);
  EXPECT_TRUE(was_logged(LOG_INFO, "Connection to database failed.\nCheck connection parameters in /etc/billing.conf"));
  // The file the agent read, wherever -c put it.
  configuration->source = "/srv/tollmark/north.conf";
  store(records);
  EXPECT_TRUE(
      was_logged(LOG_INFO, "Connection to database failed.\nCheck connection parameters in /srv/tollmark/north.conf"));
}

// A list of servers: one that does not answer (nothing listens on
// 127.0.0.254) is passed over with a warning, and the next one stores; a
// list of only such servers is a connection failure naming each of them.
TEST_F(DbWriterServer, ServerListIsTriedInOrder) {
  std::ifstream port_file(std::string(TOLLMARK_MARIADB_DIR) + "/port");
  std::string port;
  ASSERT_TRUE(std::getline(port_file, port));
  setenv("MYSQL_TCP_PORT", port.c_str(), 1);
  sql("insert into staff values ('10.0.0.0/24', 17)");
  sql("insert into vgroups (vg_id, c_limit) values (17, 10000)");

  configuration->serveraddress = " 127.0.0.254 ,, localhost ";
  std::vector<ipdata> records = {record("10.0.0.5", "192.168.1.1", 900, 300)};
  EXPECT_EQ(store(records).status, store_status::ok);
  EXPECT_EQ(one(*admin, "select count(*), sum(cin) from user"), "1|900");
  EXPECT_EQ(one(*admin, "select c_limit from vgroups"), "9100");
  bool warned = false;
  for (const auto& [priority, text] : logged)
    warned = warned || (priority == LOG_WARNING && text.rfind("database server 127.0.0.254 passed over: ", 0) == 0);
  EXPECT_TRUE(warned);

  configuration->serveraddress = "127.0.0.254,127.0.0.253";
  std::vector<ipdata> more = {record("10.0.0.6", "192.168.1.1", 100, 0)};
  store_result r = store(more);
  EXPECT_EQ(r.status, store_status::db_unavailable);
  EXPECT_EQ(r.spooled, 1u);
  bool named_both = false;
  for (const auto& [priority, text] : logged)
    named_both = named_both || (priority == LOG_ERR && text.find("127.0.0.254: ") != std::string::npos &&
                                text.find("; 127.0.0.253: ") != std::string::npos);
  EXPECT_TRUE(named_both);
  EXPECT_EQ(one(*admin, "select count(*) from user"), "1");
}

}  // namespace
