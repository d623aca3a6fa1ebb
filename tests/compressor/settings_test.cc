/*
 * Checks how the parsed parameters become the settings of a compaction run, or a refusal with one
 * message for the user. Each test sends its text through read_params first and hands the table and
 * count to settings_from_params, so the two are tested as a chain. An empty optional means
 * refused, and then the message must match to the letter. Several refusals guard against a run
 * with other settings than the file seems to give: blanks around "=", an unknown driver, a
 * malformed server entry.
 */
#include "compressor/settings.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The numbers count only for an accepted text and the message only for a refused one; the loop
// compares one or the other.
struct settings_case {
  const char* file;
  bool accepted;
  const char* message;  // when refused
  int actuality = 0;
  int minter = 0;
};

TEST(Settings, ActualityAndMinterMustBeWholeNumbers) {
  // The two limits differ: actuality may be 0, but minter is the length of a span and with 0 the
  // lower bound would not move back. 99999999999 consists of digits only, yet it does not fit a
  // 32-bit int and is reported as no whole number.
  const settings_case cases[] = {
      {"actuality=744\nminter=100\n", true, "", 744, 100},
      {"actuality=0\nminter=1\n", true, "", 0, 1},
      {"actuality=+5\nminter=+7\n", true, "", 5, 7},
      {"minter=100\n", false, "Parameter \"actuality\" is missing in billing.conf\n"},
      {"actuality=744\n", false, "Parameter \"minter\" is missing in billing.conf\n"},
      {"actuality=abc\nminter=100\n", false, "Parameter \"actuality\" is not a whole number : 'abc'\n"},
      {"actuality=12h\nminter=100\n", false, "Parameter \"actuality\" is not a whole number : '12h'\n"},
      {"actuality= 744\nminter=100\n", false,
       "Parameter \"actuality\" has blanks around \"=\" in billing.conf: write actuality=744, without blanks\n"},
      {"actuality = 744\nminter=100\n", false,
       "Parameter \"actuality\" has blanks around \"=\" in billing.conf: write actuality=744, without blanks\n"},
      {"actuality =744\nminter=100\n", false,
       "Parameter \"actuality\" has blanks around \"=\" in billing.conf: write actuality=744, without blanks\n"},
      {"actuality=744\n\tminter\t=\t100\n", false,
       "Parameter \"minter\" has blanks around \"=\" in billing.conf: write minter=100, without blanks\n"},
      {"actuality=744\nminter=100 \n", false,
       "Parameter \"minter\" has blanks around \"=\" in billing.conf: write minter=100, without blanks\n"},
      // Blanks around a value that is no number either: that is what is said.
      {"actuality= 7x\nminter=100\n", false, "Parameter \"actuality\" is not a whole number : ' 7x'\n"},
      // The exact key wins over a blanked one, wherever it stands.
      {"actuality = 1\nactuality=744\nminter=100\n", true, "", 744, 100},
      // A key that only begins like one is no key.
      {"actualityx = 744\nminter=100\n", false, "Parameter \"actuality\" is missing in billing.conf\n"},
      {"actuality=\nminter=100\n", false, "Parameter \"actuality\" is not a whole number : ''\n"},
      {"actuality=744\nminter=-\n", false, "Parameter \"minter\" is not a whole number : '-'\n"},
      {"actuality=744\nminter=99999999999\n", false,
       "Parameter \"minter\" is not a whole number : '99999999999'\n"},
      {"actuality=-1\nminter=100\n", false, "Parameter \"actuality\" must be 0 or more : -1\n"},
      {"actuality=744\nminter=0\n", false, "Parameter \"minter\" must be greater than 0 : 0\n"},
      {"actuality=744\nminter=-100\n", false, "Parameter \"minter\" must be greater than 0 : -100\n"},
  };
  for (const settings_case& c : cases) {
    SCOPED_TRACE(c.file);
    param_table table{};
    std::vector<std::string> notes;
    std::istringstream in(c.file);
    int count = read_params(in, table, notes);
    std::string message;
    std::optional<compaction_settings> s = settings_from_params(table, count, message);
    // Once this holds, the branch below compares against the half of the case that was filled in.
    ASSERT_EQ(s.has_value(), c.accepted);
    if (s) {
      EXPECT_EQ(s->actuality, c.actuality);
      EXPECT_EQ(s->minter, c.minter);
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// A database key written with blanks around its "=" would leave its option
// to the client library's default without a word: it is refused, and the
// password is never shown.
TEST(Settings, DatabaseKeysWithBlanksAreRefused) {
  // The suggested line repeats the value the user wrote, so it can be copied as it stands. For the
  // password the word PASSWORD takes the place of the value.
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"serveraddress = db.example\n",
       "Parameter \"serveraddress\" has blanks around \"=\" in billing.conf: write serveraddress=db.example, "
       "without blanks\n"},
      {"mysqluser =tollmark_compactor\n",
       "Parameter \"mysqluser\" has blanks around \"=\" in billing.conf: write mysqluser=tollmark_compactor, "
       "without blanks\n"},
      {"mysqlpassword = s3cret\n",
       "Parameter \"mysqlpassword\" has blanks around \"=\" in billing.conf: write mysqlpassword=PASSWORD, "
       "without blanks\n"},
      {"mysqldatabase\t= tollmark\n",
       "Parameter \"mysqldatabase\" has blanks around \"=\" in billing.conf: write mysqldatabase=tollmark, "
       "without blanks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    param_table table{};
    std::vector<std::string> notes;
    // Both numbers are valid here, so the refusal can come only from the database key in front of
    // them.
    std::istringstream in(std::string(c.line) + "actuality=744\nminter=100\n");
    int count = read_params(in, table, notes);
    std::string message;
    EXPECT_FALSE(settings_from_params(table, count, message));
    EXPECT_EQ(message, c.message);
  }
}

TEST(Settings, DatabaseKeysMissingStayUnset) {
  param_table table{};
  std::vector<std::string> notes;
  // Present but empty and absent are different results: the password is given as an empty text,
  // while the user and database names do not appear at all.
  std::istringstream in("serveraddress=db.example\nmysqlpassword=\nactuality=1\nminter=1\n");
  int count = read_params(in, table, notes);
  std::string message;
  std::optional<compaction_settings> s = settings_from_params(table, count, message);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "db.example");
  EXPECT_EQ(s->password, "");
  EXPECT_FALSE(s->username);
  EXPECT_FALSE(s->dbname);
}

// The compactor reads serveraddress as the agents do: each entry of the list
// is a server, and one that names none refuses the run before it connects.
TEST(Settings, ServerEntriesAreReadOrRefused) {
  // A missing serveraddress and an empty one both yield one server entry, not an empty list. The
  // third case has three kinds of entry: a host with a port, a bracketed IPv6 address with a port,
  // and a socket path. One bad entry refuses the whole list, even after a good one.
  const struct {
    const char* line;
    bool accepted;
    size_t servers;
    const char* message;
  } cases[] = {
      {"", true, 1, ""},
      {"serveraddress=\n", true, 1, ""},
      {"serveraddress=db.example:3307,[2001:db8::5]:3308,/run/mysqld/mysqld.sock\n", true, 3, ""},
      {"serveraddress=db.example,db2:x\n", false, 0,
       "serveraddress entry 'db2:x': port 'x' is not a number from 1 to 65535\n"},
      {"serveraddress=run/mysqld.sock\n", false, 0,
       "serveraddress entry 'run/mysqld.sock': a socket path must be absolute\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    param_table table{};
    std::vector<std::string> notes;
    std::istringstream in(std::string(c.line) + "actuality=744\nminter=100\n");
    int count = read_params(in, table, notes);
    std::string message;
    std::optional<compaction_settings> s = settings_from_params(table, count, message);
    ASSERT_EQ(s.has_value(), c.accepted);
    if (s)
      EXPECT_EQ(s->servers.size(), c.servers);
    else
      EXPECT_EQ(message, c.message);
  }
  // The brackets only keep the colons of the address apart from the one before the port, so they
  // must be gone from the host: "[::1]:13306" gives "::1" and 13306.
  param_table table{};
  std::vector<std::string> notes;
  std::istringstream in("serveraddress=[::1]:13306\nactuality=744\nminter=100\n");
  std::string message;
  // read_params runs as an argument, so the table is filled before the body of
  // settings_from_params begins.
  std::optional<compaction_settings> s = settings_from_params(table, read_params(in, table, notes), message);
  ASSERT_TRUE(s);
  // Must stop the test if the list is empty, since the next lines index its first element.
  ASSERT_EQ(s->servers.size(), 1u);
  EXPECT_EQ(s->servers[0].host, "::1");
  EXPECT_EQ(s->servers[0].port, 13306);
}

// dbdriver chooses the billing database; anything but mysql or sqlite3 is
// refused before any connection, since it would compact another one.
TEST(Settings, DriverIsMysqlOrSqlite3) {
  // Leaving the key out means mysql, but writing it with no value is refused. Upper and lower case
  // are treated alike, as "SQLite3" shows. The driver given for a refused case is a filler and is
  // not compared.
  const struct {
    const char* line;
    bool accepted;
    db_driver driver;
    const char* message;
  } cases[] = {
      {"", true, db_driver::mysql, ""},
      {"dbdriver=mysql\n", true, db_driver::mysql, ""},
      {"dbdriver=sqlite3\n", true, db_driver::sqlite3, ""},
      {"dbdriver=SQLite3\n", true, db_driver::sqlite3, ""},
      {"dbdriver=sqlite\n", false, db_driver::mysql, "Parameter \"dbdriver\" is neither mysql nor sqlite3 : 'sqlite'\n"},
      {"dbdriver=\n", false, db_driver::mysql, "Parameter \"dbdriver\" is neither mysql nor sqlite3 : ''\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    param_table table{};
    std::vector<std::string> notes;
    // The other keys are complete and valid, so dbdriver alone decides whether the text is
    // accepted.
    std::istringstream in(std::string(c.line) + "mysqldatabase=/var/lib/tollmark/billing.db\nactuality=744\nminter=100\n");
    int count = read_params(in, table, notes);
    std::string message;
    std::optional<compaction_settings> s = settings_from_params(table, count, message);
    ASSERT_EQ(s.has_value(), c.accepted);
    if (s)
      EXPECT_EQ(s->driver, c.driver);
    else
      EXPECT_EQ(message, c.message);
  }
}

}  // namespace
