/*
 * Checks how configuration text becomes a table of names and values. Each test wraps a text in a
 * string stream, lets read_params fill a zeroed param_table and a list of notes, and passes the
 * returned count to getparamvalue_byname, which must not look past it. The notes carry what a user
 * is told: cut texts, a lost last character, repeated or miswritten keys, a full table. Values and
 * notes are checked together, because a line can be read in an unexpected way and still give a
 * value.
 */
#include "compressor/params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A name to look up and what must come back. A missing value stands for a null pointer, which is a
// different result from an entry found with an empty string.
struct lookup {
  std::string name;
  std::optional<std::string> value;  // empty: not found
};

struct read_case {
  const char* what;
  std::string file;
  int count;
  std::vector<lookup> lookups;
  // How many notes the text must cause; their wording is compared in the tests further down.
  size_t notes = 0;
};

TEST(Params, LinesAsTheCompactorReadsThem) {
  // Sixty characters exceed the 49 that a value holds, yet the whole line has only 75, so it is
  // still read in one part and just the value is cut.
  const std::string long_value(60, 'p');
  // A value loses its last character as if that were the line end, so "actuality=744" at the end
  // of the text gives "74", and "a=b" before a NUL byte gives an empty value. The NUL case passes
  // its length of 15, since a string made from the bare literal would stop at that byte.
  const read_case cases[] = {
      {"plain pair", "mysqldatabase=tollmark\n", 1, {{"mysqldatabase", "tollmark"}}},
      {"comment in column 1", "#mysqluser=bob\nmysqluser=ann\n", 1, {{"mysqluser", "ann"}, {"#mysqluser", {}}}},
      {"comment after blanks is an entry", "  #mysqluser=bob\n", 1,
       {{"mysqluser", {}}, {"#mysqluser", {}}, {"  #mysqluser", "bob"}}},
      {"empty line skipped", "\n\nminter=100\n\n", 1, {{"minter", "100"}}},
      {"value after the last =", "a=b=c\n", 1, {{"a", "c"}}},
      {"empty value", "key=\n", 1, {{"key", ""}}},
      {"names are case-sensitive", "MySQLUser=x\n", 1, {{"mysqluser", {}}, {"MySQLUser", "x"}}, 1},
      {"first occurrence wins", "minter=5\nminter=7\n", 2, {{"minter", "5"}}, 1},
      {"last line without line end loses a character", "minter=5\nactuality=744", 2,
       {{"minter", "5"}, {"actuality", "74"}}, 1},
      {"runs of = and a leading = are one separator", "==mysqluser===bob\n", 1, {{"mysqluser", "bob"}}},
      {"blanks around = stay in name and value", "serveraddress = db\n", 1,
       {{"serveraddress", {}}, {"serveraddress ", " db"}}},
      {"# later in a line is text", "mysqlpassword=abc#1\n", 1, {{"mysqlpassword", "abc#1"}}, 1},
      {"line without = is a name with its line end", "segment 10.0.0.0/8\n", 1,
       {{"segment", {}}, {"segment 10.0.0.0/8\n", ""}}},
      {"blank line is an entry", "   \nminter=3\n", 2, {{"minter", "3"}, {"   \n", ""}}},
      {"only = signs", "===\n", 1, {{"\n", ""}}},
      {"only = signs at the end of the file", "===", 1, {{"", ""}}},
      {"text after a NUL byte is not read", std::string("a=b\0c\nminter=2\n", 15), 2,
       {{"a", ""}, {"minter", "2"}}},
      // 131 characters, then the line end as a part of its own (skipped).
      {"131-character line", "k" + std::string(127, '=') + "xyz\nminter=1\n", 2, {{"k", "xy"}, {"minter", "1"}}},
      // 140 characters: the first 131 are one entry that loses its last
      // character, the other 9 another.
      {"140-character line", "a" + std::string(127, '=') + "bcd" + "key2=val2\n", 2,
       {{"a", "bc"}, {"key2", "val2"}}},
      {"over-long name cut", std::string(60, 'n') + "=v\n", 1, {{std::string(49, 'n'), "v"}}, 1},
      {"over-long value cut", "mysqlpassword=" + long_value + "\n", 1,
       {{"mysqlpassword", long_value.substr(0, 49)}}, 1},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A zeroed table for each case, so that no entry of an earlier text can answer a lookup.
    param_table table{};
    std::vector<std::string> notes;
    std::istringstream in(c.file);
    int count = read_params(in, table, notes);
    EXPECT_EQ(count, c.count);
    for (const lookup& l : c.lookups) {
      SCOPED_TRACE(l.name);
      const char* found = getparamvalue_byname(table, l.name.c_str(), count);
      if (!l.value) {
        EXPECT_EQ(found, nullptr);
      } else {
        // This must end the test on a null pointer, because the next line builds a std::string
        // from it.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(std::string(found), *l.value);
      }
    }
    EXPECT_EQ(notes.size(), c.notes);
  }
}

TEST(Params, CutsSayWhichLineAndNeverShowTheValue) {
  param_table table{};
  std::vector<std::string> notes;
  std::istringstream in("minter=1\n" + std::string(55, 'n') + "=v\nmysqlpassword=" + std::string(70, 's') + "\n");
  ASSERT_EQ(read_params(in, table, notes), 3);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "billing.conf line 2: name longer than 49 characters, cut to its first 49");
  EXPECT_EQ(notes[1], "billing.conf line 3: value of \"mysqlpassword\" longer than 49 characters, cut to its first 49");
  EXPECT_EQ(strlen(table.entries[2].value), 49u);
}

// The compactor reads its keys as they stand, but says so where the value is
// likely not what was meant; a password is never shown.
TEST(Params, KeysThatReadOtherwiseThanMeantAreNoted) {
  struct {
    std::string file;
    const char* key;
    const char* value;  // null: not found
    std::vector<std::string> notes;
  } cases[] = {
      {"mysqldatabase=\n", "mysqldatabase", "", {"billing.conf line 1: \"mysqldatabase\" has no value; read as empty"}},
      {"mysqlpassword=\n", "mysqlpassword", "", {}},
      {"mysqldatabase=billing # the database\n", "mysqldatabase", "billing # the database",
       {"billing.conf line 1: value of \"mysqldatabase\" holds a blank, a tab, a carriage return or a \"#\"; read as "
        "'billing # the database'"}},
      {"mysqluser=tollmark\r\n", "mysqluser", "tollmark\r",
       {"billing.conf line 1: value of \"mysqluser\" holds a blank, a tab, a carriage return or a \"#\"; read as "
        "'tollmark\r'"}},
      {"mysqlpassword=se cret\n", "mysqlpassword", "se cret",
       {"billing.conf line 1: value of \"mysqlpassword\" holds a blank, a tab, a carriage return or a \"#\"; read as "
        "it stands"}},
      {"# the end\nminter=60", "minter", "6",
       {"billing.conf line 2: no line end after the value of \"minter\": its last character is not read; read as '6'"}},
      {"mysqlpassword=secret", "mysqlpassword", "secre",
       {"billing.conf line 1: no line end after the value of \"mysqlpassword\": its last character is not read; read "
        "as it stands"}},
      {"actuality=744\nminter=60\n\nactuality=24\n", "actuality", "744",
       {"billing.conf line 4: \"actuality\" given again; the compactor keeps the value of line 1"}},
      {"MySQLUser=x\n", "mysqluser", nullptr,
       {"billing.conf line 1: name \"MySQLUser\" is not read: the compactor's names are lower case (mysqluser)"}},
      // The agents' lines are not the compactor's: nothing to say.
      {"mysqluser=compactor\nmysqluser agent\nflush=60\nsegment 10.0.0.0 255.0.0.0\n", "mysqluser", "compactor", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    param_table table{};
    std::vector<std::string> notes;
    std::istringstream in(c.file);
    const int count = read_params(in, table, notes);
    const char* found = getparamvalue_byname(table, c.key, count);
    if (c.value == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.value);
    }
    // Comparing the whole lists also fails on an extra note or a changed order.
    EXPECT_EQ(notes, c.notes);
  }
}

// Gives n lines with distinct names, counting up from the given number: two lines from 5 are
// "k5=v5" and "k6=v6".
std::string numbered_lines(int n, int from = 0) {
  std::string text;
  for (int i = from; i < from + n; ++i) text += "k" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  return text;
}

TEST(Params, TableHoldsAHundredEntriesAndSaysWhereItStopped) {
  param_table table{};
  std::vector<std::string> notes;
  std::istringstream in("# header\n" + numbered_lines(105) + "minter=9\n");
  EXPECT_EQ(read_params(in, table, notes), PARAMS_MAX);
  ASSERT_NE(getparamvalue_byname(table, "k99", PARAMS_MAX), nullptr);
  EXPECT_STREQ(getparamvalue_byname(table, "k99", PARAMS_MAX), "v99");
  EXPECT_EQ(getparamvalue_byname(table, "k100", PARAMS_MAX), nullptr);
  // A key the compactor needs is lost too when it stands after the hundredth entry.
  EXPECT_EQ(getparamvalue_byname(table, "minter", PARAMS_MAX), nullptr);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "billing.conf line 102: more than 100 entries, this line and the lines after it are ignored");
}

TEST(Params, SkippedLinesUseNoEntry) {
  param_table table{};
  std::vector<std::string> notes;
  std::string text;
  // Three hundred lines are read here but only a hundred are entries. If comments or empty lines
  // took a place, the table would fill early and a note would appear.
  for (int i = 0; i < PARAMS_MAX; ++i) text += "# note\n\nk" + std::to_string(i) + "=v\n";
  std::istringstream in(text);
  EXPECT_EQ(read_params(in, table, notes), PARAMS_MAX);
  EXPECT_TRUE(notes.empty());
  EXPECT_STREQ(getparamvalue_byname(table, "k99", PARAMS_MAX), "v");
}

TEST(Params, LookupSeesOnlyTheFirstCountEntries) {
  param_table table{};
  std::vector<std::string> notes;
  std::istringstream in("a=1\nb=2\n");
  ASSERT_EQ(read_params(in, table, notes), 2);
  // The count limits the search, not the content of the table: "b" is stored at index 1 and stays
  // out of reach with a count of 1.
  EXPECT_STREQ(getparamvalue_byname(table, "a", 1), "1");
  EXPECT_EQ(getparamvalue_byname(table, "b", 1), nullptr);
  EXPECT_EQ(getparamvalue_byname(table, "a", 0), nullptr);
}

}  // namespace
