// IPv6 records in the billing database: their rows and the charge of IPv6
// staff networks, the refusal of a writer to store into columns too narrow
// for them, and packaging/upgrade-ipv6.sql on a database of the old widths.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/db/db_session.h"
#include "common/writer/writer.h"
#include "tests/db/writer_fixture.h"

namespace {

using namespace writer_test;

const char* const OLD_WIDTHS =
    "alter table user modify ip varchar(30) default null, modify mask varchar(18) default null, "
    "modify remote varchar(15) default null";

class DbWriterIpv6 : public writer_db_test {
 protected:
  void SetUp() override {
    writer_db_test::SetUp();
    if (HasFatalFailure()) return;
    configuration->segment6 = {net6("2001:db8:1::/48"), net6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127")};
  }
  void TearDown() override {
    // The next test finds the widths of schema.sql whatever happened here.
    if (admin) upgrade();
    writer_db_test::TearDown();
  }
  // packaging/upgrade-ipv6.sql through the server's own client, as the
  // operator runs it.
  int upgrade() {
    std::string command = "mariadb --no-defaults -utollmark -ptollmark --socket=" + socket() + " tollmark < " +
                          TOLLMARK_SOURCE "/packaging/upgrade-ipv6.sql 2>&1";
    return std::system(command.c_str());
  }
  std::vector<std::string> widths(const std::string& table) {
    return rows(*admin, "select column_name, character_maximum_length from information_schema.columns "
                        "where table_schema = database() and table_name = '" + table +
                        "' and data_type = 'varchar' order by column_name");
  }
};

// The rows and charges hold on both databases.
class DbWriterIpv6Both : public both_drivers {
 protected:
  void SetUp() override {
    both_drivers::SetUp();
    if (HasFatalFailure()) return;
    configuration->segment6 = {net6("2001:db8:1::/48"), net6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127")};
  }
};
INSTANTIATE_BOTH_DRIVERS(DbWriterIpv6Both);

TEST_P(DbWriterIpv6Both, RowsInTextFormAndTheChargeOfIpv6StaffNetworks) {
  // The /64 is read after the /48 that holds it: the last row read wins.
  sql("insert into staff values ('10.0.0.0/24', 17), ('2001:db8:1::/48', 21), ('2001:db8:1:5::/64 ', 22), "
      "('ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127', 23), ('2001:db8:1::1/48', 24), ('2001:db8::/129', 25)");
  sql("insert into vgroups values (17, 0, NULL), (21, 0, NULL), (22, 0, NULL), (23, 0, NULL)");
  std::vector<ipdata> records = {
      record6("2001:db8:1:7::5", "2001:4860::8888", 100, 1),  // source local, the /48
      record6("2001:4860::8888", "2001:db8:1:5::9", 200, 2),  // destination local, the /64 read last
      record6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:255.255.255.255", 400, 3),  // the longest texts
      record("10.0.0.5", "192.168.1.1", 800, 4),
  };
  store_result r = store(records);
  ASSERT_EQ(r.status, store_status::ok);
  EXPECT_EQ(r.stored, 4u);
  EXPECT_EQ(rows(*admin, "select ip, cin, cout, mask, remote, vg_id from user order by cin"),
            (std::vector<std::string>{
                "2001:db8:1:7::5|100|1|2001:db8:1::/48|2001:4860::8888|21",
                "2001:db8:1:5::9|200|2|2001:db8:1::/48|2001:4860::8888|22",
                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff|400|3|ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127|"
                "::ffff:255.255.255.255|23",
                "10.0.0.5|800|4|10.0.0.0/24|192.168.1.1|17"}));
  EXPECT_EQ(rows(*admin, "select vg_id, c_limit from vgroups order by vg_id"),
            (std::vector<std::string>{"17|-800", "21|-100", "22|-200", "23|-400"}));
  for (const char* line : {"staff entry 2001:db8:1::1/48 of vg_id 24 is not a network a:b::/n, skipped\n",
                           "staff entry 2001:db8::/129 of vg_id 25 is not a network a:b::/n, skipped\n"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(was_logged(LOG_WARNING, line));
  }
}

// On a database of the old widths a writer with IPv6 networks stores
// nothing, says which column and what to apply, and keeps the records in
// the spool; after the upgrade the next writer stores them, once.
TEST_F(DbWriterIpv6, OldWidthsAreRefusedUntilTheUpgradeIsApplied) {
  sql(OLD_WIDTHS);
  sql("insert into staff values ('2001:db8:1::/48', 21)");
  sql("insert into vgroups values (21, 0, NULL)");

  // Without IPv6 networks and records the old widths serve as before,
  // without a word.
  std::vector<ipdata> v4 = {record("10.0.0.5", "192.168.1.1", 5, 5)};
  const std::vector<ipv6_network> served6 = configuration->segment6;
  configuration->segment6.clear();
  EXPECT_EQ(store(v4).status, store_status::ok);
  EXPECT_EQ(one(*admin, "select ip from user"), "10.0.0.5");
  for (const auto& l : logged) EXPECT_EQ(l.text.find("upgrade-ipv6.sql"), std::string::npos) << l.text;
  sql("delete from user");
  configuration->segment6 = served6;

  std::vector<ipdata> records = {record6("2001:db8:1::5", "2001:4860::8888", 100, 1)};
  store_result refused = store(records);
  EXPECT_NE(refused.status, store_status::ok);
  EXPECT_EQ(refused.stored, 0u);
  EXPECT_EQ(spooled_count(), 1u);
  EXPECT_EQ(one(*admin, "select count(*) from user"), "0");
  // An IPv6 record in hand is refused too when the configuration no longer
  // names IPv6 networks.
  configuration->segment6.clear();
  EXPECT_NE(store(v4).status, store_status::ok);
  EXPECT_EQ(spooled_count(), 2u);
  configuration->segment6 = served6;
  for (const char* line :
       {"column user.ip of database tollmark holds 30 characters, too few for IPv6 (45): apply upgrade-ipv6.sql to "
        "it; the records wait in the spool\n",
        "column user.mask of database tollmark holds 18 characters, too few for IPv6 (49): apply upgrade-ipv6.sql "
        "to it; the records wait in the spool\n",
        "column user.remote of database tollmark holds 15 characters, too few for IPv6 (45): apply "
        "upgrade-ipv6.sql to it; the records wait in the spool\n"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(was_logged(LOG_ERR, line));
  }

  ASSERT_EQ(upgrade(), 0);
  EXPECT_EQ(widths("user"), (std::vector<std::string>{"ip|45", "mask|49", "remote|45"}));
  EXPECT_EQ(widths("staff"), (std::vector<std::string>{"net_mask|49"}));
  std::vector<ipdata> none;
  ASSERT_EQ(store(none).status, store_status::ok);
  EXPECT_EQ(rows(*admin, "select ip, cin, mask, remote, vg_id from user order by cin"),
            (std::vector<std::string>{"10.0.0.5|5|10.0.0.0/24|192.168.1.1|0", "2001:db8:1::5|100|2001:db8:1::/48|2001:4860::8888|21"}));
  EXPECT_EQ(one(*admin, "select c_limit from vgroups"), "-100");
  EXPECT_FALSE(std::filesystem::exists(spool()));
}

// The upgrade widens the archive tables of every month too, keeps their
// rows, leaves other tables alone, and can be run again.
TEST_F(DbWriterIpv6, UpgradeWidensEveryArchiveAndRunsAgain) {
  sql("drop table if exists traf200103, traf200104, trafnotes");
  sql("create table traf200103 (ip varchar(30) default NULL, cin bigint, cout bigint, timefrom datetime not null, "
      "timeto datetime not null, protnum bigint, mask varchar(18) default NULL, vg_id int unsigned default 0) "
      "engine=InnoDB");
  sql("create table traf200104 like traf200103");
  sql("create table trafnotes (ip varchar(30))");
  sql("insert into traf200103 values ('10.0.0.1', 1, 2, '2001-03-01 10:00:00', '2001-03-01 10:00:00', 6, "
      "'10.0.0.0/8', 7)");
  sql(OLD_WIDTHS);
  ASSERT_EQ(upgrade(), 0);
  ASSERT_EQ(upgrade(), 0);
  for (const char* t : {"traf200103", "traf200104"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(widths(t), (std::vector<std::string>{"ip|45", "mask|49"}));
  }
  EXPECT_EQ(widths("trafnotes"), (std::vector<std::string>{"ip|30"}));
  EXPECT_EQ(one(*admin, "select ip, cin, mask from traf200103"), "10.0.0.1|1|10.0.0.0/8");
  sql("drop table traf200103, traf200104, trafnotes");
}

}  // namespace
