// The writer's statements and account lookup, without a server.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/db/db_statements.h"
#include "tests/db/writer_fixture.h"

namespace {

using namespace writer_test;

// Quotes as the MySQL driver does for these texts; refuses when told to.
class test_quoter final : public sql_quoter {
 public:
  // Escapes only the single quote and the backslash, so a'b is appended as 'a\'b'. The refusal is
  // tested before anything is appended, so a refused call leaves out untouched.
  bool quote(std::string& out, const char* text) override {
    if (refuse) return false;
    out.push_back('\'');
    for (const char* p = text; *p; ++p) {
      if (*p == '\'' || *p == '\\') out.push_back('\\');
      out.push_back(*p);
    }
    out.push_back('\'');
    return true;
  }
  bool refuse = false;
};

class Statements : public ::testing::Test {
 protected:
  // The expected row holds times as fixed text such as 20010315102000, so the zone is pinned
  // rather than taken from the machine. tzset makes the C library pick up the changed TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(Statements, RowAndChargeOfTheExampleRecord) {
  config c = connection_config();
  ipdata r = record("10.0.0.5", "192.168.1.1", 900, 300);
  test_quoter q;
  std::string insert = "insert into user values ";
  ASSERT_TRUE(append_user_row(insert, r, c, 17, T1020, q));
  EXPECT_EQ(insert,
            "insert into user values ('10.0.0.5', 900, 300, '20010315101500', '20010315102000', 6, "
            "'10.0.0.0/24', '192.168.1.1', 0, 0, 17)");
  EXPECT_EQ(charge_statement({{17, 900}}), "update vgroups set c_limit=c_limit-900,pay_time=pay_time where vg_id=17");
  EXPECT_EQ(charge_statement({{0, 0}, {17, 900}, {4294967295u, 8589934590u}}),
            "update vgroups v join (select 0 as vg_id, 0 as bytes union all select 17, 900 union all select "
            "4294967295, 8589934590) c on v.vg_id=c.vg_id set v.c_limit=v.c_limit-c.bytes,v.pay_time=v.pay_time");
  // Addresses, labels and times are the agents' own texts, literals as they
  // stand: the driver is not asked to quote them, and a row is the same
  // whether it could or not. A text of anything else (the origin of a
  // writer_progress row) is quoted by the driver, and a refusal fails the
  // batch.
  q.refuse = true;
  std::string unquoted = "insert into user values ";
  ASSERT_TRUE(append_user_row(unquoted, r, c, 17, T1020, q));
  EXPECT_EQ(unquoted, insert);
  std::vector<ipdata> one = {r};
  std::vector<pending_record> pending = {{&one[0], "0123456789abcdef0123456789abcdef", 1}};
  const size_t place = 0;
  staff_index staff({});
  batch_statements statements(c, staff, 1000, at_1020, q);
  std::vector<std::string> out;
  EXPECT_FALSE(statements.build(pending, &place, 1, out));
}

// In an SQLite file the times are the local 'YYYY-MM-DD hh:mm:ss' text
// (a 14-digit stamp would be stored as a number), and the charge of several
// accounts joins a VALUES list, which no compound-select bound limits.
TEST_F(Statements, RowAndChargeOnSqlite) {
  config c = connection_config();
  c.dbdriver = db_driver::sqlite3;
  ipdata r = record("10.0.0.5", "192.168.1.1", 900, 300);
  test_quoter q;
  std::string insert = "insert into user values ";
  ASSERT_TRUE(append_user_row(insert, r, c, 17, T1020, q));
  EXPECT_EQ(insert,
            "insert into user values ('10.0.0.5', 900, 300, '2001-03-15 10:15:00', '2001-03-15 10:20:00', 6, "
            "'10.0.0.0/24', '192.168.1.1', 0, 0, 17)");
  const db_dialect& sqlite = dialect_of(db_driver::sqlite3);
  EXPECT_EQ(charge_statement({{17, 900}}, sqlite),
            "update vgroups set c_limit=c_limit-900,pay_time=pay_time where vg_id=17");
  EXPECT_EQ(charge_statement({{0, 0}, {17, 900}, {4294967295u, 8589934590u}}, sqlite),
            "with c(vg_id, bytes) as (values (0, 0), (17, 900), (4294967295, 8589934590)) update vgroups set "
            "c_limit=c_limit-c.bytes,pay_time=pay_time from c where vgroups.vg_id=c.vg_id");
}

TEST_F(Statements, StaffNetworkText) {
  struct {
    const char* text;
    long long vg_id;
    bool valid;
    const char* number;
    const char* mask;
  } cases[] = {
      {"10.0.0.0/24", 17, true, "10.0.0.0", "255.255.255.0"},
      {"10.0.0.0/32", 1, true, "10.0.0.0", "255.255.255.255"},
      {"0.0.0.0/0", 1, true, "0.0.0.0", "0.0.0.0"},
      {"10.0.0.0/0x18", 1, true, "10.0.0.0", "255.255.255.0"},  // base prefixes
      {"10.0.0.0/030", 1, true, "10.0.0.0", "255.255.255.0"},
      {"10.0.0.5/24", 1, true, "10.0.0.5", "255.255.255.0"},    // kept as written; never matches
      {"10.0.0.0/24 ", 1, true, "10.0.0.0", "255.255.255.0"},
      {"10.0.0.0/24", 4294967295LL, true, "10.0.0.0", "255.255.255.0"},
      {"10.0.0.0", 1, false, "", ""},
      {"10.0.0.0/", 1, false, "", ""},
      {"10.0.0.0/33", 1, false, "", ""},
      {"10.0.0.0/-1", 1, false, "", ""},
      {"10.0.0.0/24x", 1, false, "", ""},
      {"10.0.0.0/2 4", 1, false, "", ""},
      {"ten.0.0.0/8", 1, false, "", ""},
      {"/8", 1, false, "", ""},
      {"255.255.255.255/032", 1, false, "", ""},  // 19 characters
      {"10.0.0.0/24", -1, false, "", ""},
      {"10.0.0.0/24", 4294967296LL, false, "", ""},
      {nullptr, 1, false, "", ""},
  };
  // Both 0x18 and 030 are 24, hence the /24 mask. In the 19-character case 032 would be 26, a
  // possible prefix, so it is the length that rules it out.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text ? k.text : "NULL");
    staffnetwork n;
    ASSERT_EQ(parse_staff_net(k.text, k.vg_id, n), k.valid);
    if (!k.valid) continue;
    EXPECT_EQ(n.netnumber, addr(k.number));
    EXPECT_EQ(n.netmask, addr(k.mask));
    EXPECT_EQ(n.vg_id, static_cast<uint32_t>(k.vg_id));
  }
}

// The index gives the first match in list order, as the walk does, also
// among overlapping networks, duplicates and entries with host bits.
TEST_F(Statements, IndexAnswersAsTheListWalk) {
  // The fixed seed makes a given build repeat the same lists, so a failing round can be run again.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::vector<staffnetwork> list;
    for (int i = 0; i < 40; ++i) {
      int bits = static_cast<int>(random() % 5) * 8 + static_cast<int>(random() % 2);  // 0, 1, 8, 9, ... 33
      if (bits > 32) bits = 32;
      // Shifting a 32-bit value by 32 is undefined, so prefix 0 takes its mask directly. Prefix 8
      // shifts by 24 and gives 0xFF000000 before htonl.
      uint32_t mask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
      uint32_t number = htonl(0x0A000000u | (random() % 4) << 16 | (random() % 4) << 8 | (random() % 4));
      if (random() % 4 != 0) number &= mask;  // mostly proper networks, some with host bits
      // The account number is the list position plus one. It differs for every entry, so a wrong
      // choice among overlapping networks shows, and it is never 0, the answer for no match.
      list.push_back({number, mask, static_cast<uint32_t>(i + 1)});
    }
    staff_index index(list);
    for (int j = 0; j < 200; ++j) {
      // Octets here run to 4 while the networks' stop at 3, so some addresses fall outside the
      // narrower networks and misses are compared too.
      uint32_t ip = htonl(0x0A000000u | (random() % 5) << 16 | (random() % 5) << 8 | (random() % 5));
      ASSERT_EQ(index.lookup(ip), get_vg_id(ip, list));
    }
  }
  EXPECT_EQ(staff_index({}).lookup(addr("10.0.0.1")), 0u);
}

}  // namespace
