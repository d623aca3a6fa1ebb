/*
 * Tests the reader that turns the text of a config file into a record, along with the network
 * list, address text and IPv6 helpers around it. Most tests go through the fixture's read(), which
 * parses a text into a reading, logs the reading's messages to a captured syslog and takes the
 * record if there is one; the assertions then look at the record, the captured lines and the
 * process-wide debug level. Tests that need to look between those steps call the reader functions
 * directly. The two reader flavors, tolleth and tollflow, differ in log priorities, required
 * keywords, and what they do with the old debug level and line list, so many tables are run once
 * for each. Nearly all tests are tables of input and expected result, with the input named by
 * SCOPED_TRACE when a row fails.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/ipv4_text.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "tests/support/sys_log_capture.h"
#include "tests/support/temp_path.h"

namespace {

using test_support::log_line;

uint32_t addr(const char* dotted) { return inet_addr(dotted); }

// The two lines every accepted file needs, and the one tolleth also needs.
const std::string REQUIRED = "logfile /var/log/traffic\ndumpfile /var/tmp/traffic.dump\nheaders eth 14 1\n";

// Fixture that captures syslog and guards the debug level, so that each test can read files as an
// agent would. Taking an accepted record writes the process-wide debug level, which is why the
// fixture has to put it back; the captured lines are reset by each read(), so assertions about
// messages concern the latest reading only.
class ConfigReader : public ::testing::Test {
 protected:
  // debug_level() yields a reference to state shared by the whole process, so the value found here
  // is kept for TearDown to write back.
  void SetUp() override {
    saved_level = debug_level();
  }
  // Without this, a test that reads "debug 1540" would leave that level in force for the tests
  // that run after it.
  void TearDown() override { debug_level() = saved_level; }

  // Reads as an agent does: logs the reading's messages and takes an
  // accepted record, with its debug level and line list.
  // in_force is the record the reading replaces.
  config_ptr read(const std::string& text, reader_flavor flavor = reader_flavor::tolleth,
                  const config* in_force = nullptr) {
    // Drops what an earlier read() logged. Loops over a table rely on this: a message left from
    // the previous row could satisfy logged() or spoil a check that a text is absent.
    lines.clear();
    std::istringstream in(text);
    config_reading reading = read_config_stream(in, flavor);
    // Logging comes before the test for a record, because a rejected reading has messages too and
    // the rejection tests look for them.
    log_config_messages(reading);
    // A rejected reading is not taken, so neither the debug level nor the record in force is
    // touched; callers see the rejection as a null pointer.
    if (!reading.record) return nullptr;
    // The reading is moved in and is spent afterwards. This step applies the debug level and puts
    // the line list into the record, with in_force supplying the old lines where the flavor keeps
    // them.
    return take_config_reading(std::move(reading), in_force);
  }

  // Looks for one message at one priority, so a right text logged at the wrong priority fails the
  // check.
  bool logged(int priority, const std::string& text) const { return log_.has(priority, text); }

  // Joins the captured texts without a separator, since the messages bring their own newlines. It
  // serves both as failure output and for searches that show a word was not logged anywhere.
  std::string all_text() const {
    std::string joined;
    for (const log_line& l : lines) joined += l.text;
    return joined;
  }

  // Must be declared before the lines reference below, which is bound to a member of this object:
  // members are initialised in the order of their declaration.
  test_support::sys_log_capture log_;
  std::vector<log_line>& lines = log_.lines;
  int saved_level = 0;
};

// Uses flush to pin down how a line is split and how a number is read. The keyword matches in any
// case and may be followed by blanks or by '=' directly; the number is the leading decimal part of
// the value, so "42abc" gives 42 and "abc" gives 0. A malformed number does not reject the file.
TEST_F(ConfigReader, KeywordFormsAndNumbers) {
  struct {
    const char* line;
    int flush;
  } cases[] = {
      {"flush=600", 600},
      {"flush 600", 600},
      {"FLUSH 600", 600},
      {"FlUsH\t600", 600},
      {"   \t flush 600", 600},
      {"flush= 600", 600},
      {"flush   600   ", 600},
      {"flush 600\r", 600},             // CR-LF line end
      {"flush 600 # every ten minutes", 600},
      {"flush 6#00", 6},                // a number sign anywhere begins a comment
      {"flush =600", 0},                // blank before '=': the value begins with '='
      {"flush", 0},
      {"flush abc", 0},
      {"flush 42abc", 42},
      {"flush -5", -5},
      {"flush +7", 7},
      {"flush 99999999999", INT_MAX},   // held to the range, not wrapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    config_ptr conf = read(REQUIRED + c.line + "\n");
    // ASSERT rather than EXPECT, since the next line dereferences the record and a null one would
    // crash the run instead of failing the test.
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->flush, c.flush);
  }
}

TEST_F(ConfigReader, NulByteEndsTheLine) {
  // The explicit length of 17 is needed because building a string from a plain literal would stop
  // at the NUL byte. Were the text behind the NUL read as part of the value or as a line of its
  // own, the result would show it.
  config_ptr conf = read(REQUIRED + std::string("flush 5\0 unknown\n", 17));
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->flush, 5);
}

// Gives only the required lines, so every value checked here is one the reader sets before it sees
// the file. Changing a default changes how existing config files behave, and has to be done here
// as well.
TEST_F(ConfigReader, DefaultsBeforeTheFile) {
  config_ptr conf = read(REQUIRED);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->flush, 300);
  EXPECT_EQ(conf->fdelay, 60);
  EXPECT_EQ(conf->err_delay, 3);
  // All ones, the mask that leaves an address whole. It is also what an unparsable ignoremask is
  // read as, so a bad value has the same effect as leaving the keyword out.
  EXPECT_EQ(conf->ignoremask, 0xFFFFFFFFu);
  EXPECT_EQ(conf->actuality, 744u);
  EXPECT_EQ(conf->fitful, 100u);
  EXPECT_EQ(conf->port, 7223);
  EXPECT_EQ(conf->masqif, 0u);
  EXPECT_EQ(conf->disabled, 0);
  EXPECT_EQ(conf->dynamicnet.netnumber, 0u);
  EXPECT_EQ(conf->dynamicnet.netmask, 0u);
  EXPECT_EQ(conf->writemode, "");
  EXPECT_TRUE(conf->promisc.empty());
  EXPECT_TRUE(conf->segment.empty());
}

// One row per keyword that stores a single value. Each row carries a getter that turns its field
// into text, so fields of type int, uint32_t and std::string can share one table and one
// comparison.
TEST_F(ConfigReader, ScalarValues) {
  using getter = std::function<std::string(const config&)>;
  // Generic over the pointer to member, so the same helper serves signed and unsigned fields;
  // std::to_string picks the overload from the field's own type.
  auto num = [](auto field) { return [field](const config& c) { return std::to_string(c.*field); }; };
  auto text = [](std::string config::*field) { return [field](const config& c) { return c.*field; }; };
  // For fields that hold an address in network byte order. The result is copied into a std::string
  // at once because intoa writes into one buffer that its next call overwrites.
  auto address = [](uint32_t config::*field) {
    return [field](const config& c) { return std::string(intoa(c.*field)); };
  };
  struct {
    const char* line;
    getter get;
    const char* expected;
  } cases[] = {
      {"logfile /var/log/traffic.log    # the text log", text(&config::filename), "/var/log/traffic.log"},
      {"logfile=/path with blanks/x", text(&config::filename), "/path with blanks/x"},
      {"dumpfile /var/tmp/d", text(&config::dumpname), "/var/tmp/d"},
      {"debugfile /var/log/debug", text(&config::debugname), "/var/log/debug"},
      {"writemode file", text(&config::writemode), "file"},
      {"serveraddress db.example", text(&config::serveraddress), "db.example"},
      {"mysqluser billing", text(&config::mysqluser), "billing"},
      {"mysqlpassword s3cret", text(&config::mysqlpassword), "s3cret"},
      {"mysqldatabase traffic", text(&config::mysqldatabase), "traffic"},
      {"dynamicip /var/run/dyn/", text(&config::dynamicip), "/var/run/dyn"},
      {"dynamicip /var/run/dyn//", text(&config::dynamicip), "/var/run/dyn/"},
      {"dynamicip /var/run/dyn", text(&config::dynamicip), "/var/run/dyn"},
      {"duser nobody", text(&config::d_user), "nobody"},
      {"dgroup nogroup", text(&config::d_group), "nogroup"},
      {"fdelay 90", num(&config::fdelay), "90"},
      {"errdelay 0", num(&config::err_delay), "0"},
      {"actuality 48", num(&config::actuality), "48"},
      {"minter 15", num(&config::fitful), "15"},
      {"dport 9995", num(&config::port), "9995"},
      {"ignoremask 255.255.0.0", address(&config::ignoremask), "255.255.0.0"},
      {"ignoremask 10.0.0.0/8", address(&config::ignoremask), "255.255.255.255"},
      {"ignoremask garbage", address(&config::ignoremask), "255.255.255.255"},
      {"ignoremask 0xff.0.0.0", address(&config::ignoremask), "255.0.0.0"},
      {"serverextip 192.0.2.7", address(&config::masqif), "192.0.2.7"},
      {"flush 10\nflush 20", num(&config::flush), "20"},  // the last value wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A row may hold several lines separated by newlines, as the last one does to show that a
    // repeated scalar keyword overwrites the earlier value.
    config_ptr conf = read(REQUIRED + c.line + "\n");
    ASSERT_TRUE(conf);
    EXPECT_EQ(c.get(*conf), c.expected);
  }
}

TEST_F(ConfigReader, NetworkForms) {
  struct {
    const char* value;
    const char* netnumber;
    const char* netmask;
  } cases[] = {
      {"10.0.0.0 255.0.0.0", "10.0.0.0", "255.0.0.0"},
      {"10.1.0.0\t \t255.255.0.0", "10.1.0.0", "255.255.0.0"},
      {"10.0.0.0/8 255.0.0.0", "255.255.255.255", "255.0.0.0"},  // no prefix notation
      {"192.168.1.0 nonsense", "192.168.1.0", "255.255.255.255"},
  };
  const char* keywords[] = {"segment", "ignorenet", "dontignore", "exclude-name-lookup", "dynamicnet"};
  for (const char* keyword : keywords) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(keyword) + " " + c.value);
      config_ptr conf = read(REQUIRED + keyword + " " + c.value + "\n");
      ASSERT_TRUE(conf);
      ipnetwork net;
      std::string k = keyword;
      // at(0) throws if the keyword stored nothing, which fails the test, where operator[] on an
      // empty vector would be undefined.
      if (k == "segment") net = conf->segment.at(0);
      if (k == "ignorenet") net = conf->ignorenet.at(0);
      if (k == "dontignore") net = conf->dontignore.at(0);
      if (k == "exclude-name-lookup") net = conf->excludenamelookup.at(0);
      // dynamicnet is a single network and not a list, so it is read without an index.
      if (k == "dynamicnet") net = conf->dynamicnet;
      EXPECT_EQ(net.netnumber, addr(c.netnumber));
      EXPECT_EQ(net.netmask, addr(c.netmask));
    }
  }
}

// A lone address has no mask: the file is refused with the line named,
// rather than guessing a mask that would count the wrong traffic.
TEST_F(ConfigReader, NetworkWithoutMaskIsRejected) {
  // The values lack a mask in different ways: a number alone, a prefix length in its place, no
  // value at all, and trailing blanks that must not count as a second word.
  const char* values[] = {"segment 10.0.0.0", "ignorenet 10.0.0.0/8", "dontignore", "dynamicnet 1.2.3.4  "};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(read(REQUIRED + "\n" + value + "\n"));
    std::string keyword = std::string(value).substr(0, std::string(value).find(' '));
    EXPECT_TRUE(logged(LOG_ERR, "config file: " + keyword +
                                    " needs a network number and a netmask in line 5\n"))
        << all_text();
  }
}

// hostlimit has its own address parsing, apart from the other keywords. Each part picks its base
// by prefix, as in C, and keeps its low 8 bits: 0x0a is 10, 010 is 8, 0377 is 255, -1 becomes 255,
// and 300 becomes 300 - 256 = 44. All four parts are required, and text after the fourth is
// ignored.
TEST_F(ConfigReader, HostlimitBaseDetection) {
  struct {
    const char* value;
    const char* expected;  // null: rejected
  } cases[] = {
      {"0x0a.0.0.010", "10.0.0.8"},
      {"10.1.2.3", "10.1.2.3"},
      {"300.1.2.3", "44.1.2.3"},       // each part cut to 8 bits
      {"0XFF.0377.-1.9", "255.255.255.9"},
      {"1.2.3.4 trailing", "1.2.3.4"},
      {"1.2.3", nullptr},
      {"1.2.3.", nullptr},
      {"a.b.c.d", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    config_ptr conf = read(REQUIRED + "hostlimit " + c.value + "\n");
    // A null expectation means the whole file is refused, unlike a part out of range, which is
    // merely cut down.
    if (c.expected == nullptr) {
      EXPECT_FALSE(conf);
      EXPECT_TRUE(logged(LOG_ERR, "config file: hostlimit needs four parts a.b.c.d in line 4\n"));
      continue;
    }
    ASSERT_TRUE(conf);
    ASSERT_EQ(conf->hostlist.size(), 1u);
    EXPECT_STREQ(intoa(conf->hostlist[0].ipaddr), c.expected);
    EXPECT_TRUE(logged(LOG_DEBUG, std::string("config: added hostlimit ") + c.expected + "\n"));
  }
}

// disable takes a number from 2 to 12 and sets the bit of that number: 2 gives 1 << 2 = 0x4 and 12
// gives 1 << 12 = 0x1000. A number outside the range rejects the file, and so does text without a
// number, which reads as 0. "7x" passes because its leading 7 is in range.
TEST_F(ConfigReader, DisableLimits) {
  struct {
    const char* value;
    int bit;  // 0: rejected
  } cases[] = {
      {"2", 0x4}, {"3", 0x8}, {"5", 0x20}, {"12", 0x1000}, {"7x", 0x80},
      {"1", 0},   {"13", 0},  {"0", 0},    {"-3", 0},      {"", 0},    {"many", 0},
  };
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.value) + (flavor == reader_flavor::tolleth ? " tolleth" : " tollflow"));
      // The flush line after the tested one is a probe: if reading went on past the rejection, its
      // "set flushing" echo would turn up in the log.
      config_ptr conf = read(REQUIRED + "disable " + c.value + "\nflush 1\n", flavor);
      if (c.bit == 0) {
        EXPECT_FALSE(conf);
        // The flavors differ only in priority here. tollflow reports the rejection as an error,
        // tolleth at debug priority, so a check at a fixed priority would fail for one of them.
        int priority = flavor == reader_flavor::tollflow ? LOG_ERR : LOG_DEBUG;
        EXPECT_TRUE(logged(priority, "config file: invalid disable statement\n"));
        EXPECT_EQ(all_text().find("flushing"), std::string::npos) << "lines after it are not read";
      } else {
        ASSERT_TRUE(conf);
        EXPECT_EQ(conf->disabled, c.bit);
      }
    }
  }
  // Repeated lines add up, and naming a field twice leaves its bit set: 0x4 | 0x1000 | 0x4 =
  // 0x1004. Adding the bits would give 0x1008, and toggling them 0x1000.
  config_ptr conf = read(REQUIRED + "disable 2\ndisable 12\ndisable 2\n");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->disabled, 0x1004);
}

// The bound of the live table: a plain count, 0 for none. Anything else is
// refused with its line, in both agents: read as 0 it would lift the bound.
TEST_F(ConfigReader, MaxrecordsIsACount) {
  // The expected value is a long long so that it can hold both the largest accepted count,
  // 4294967295, and -1 as the mark for a rejection. Unlike flush, this keyword takes digits only:
  // a sign, a suffix, an exponent or a second word rejects the file. "0012" is decimal 12, not
  // octal.
  struct {
    const char* line;
    long long expected;  // -1: rejected
  } cases[] = {
      {"", 4000000},                     // the default
      {"maxrecords 1000", 1000},
      {"maxrecords=0", 0},
      {"MaxRecords\t250", 250},
      {"maxrecords 0012", 12},
      {"maxrecords 4294967295", 4294967295LL},
      {"maxrecords 5000   # a scan of two /20", 5000},
      {"maxrecords 7\nmaxrecords 9", 9},  // the last value wins
      {"maxrecords", -1},
      {"maxrecords -1", -1},
      {"maxrecords +5", -1},
      {"maxrecords 4294967296", -1},
      {"maxrecords 99999999999", -1},
      {"maxrecords 1e6", -1},
      {"maxrecords 10k", -1},
      {"maxrecords 1 000", -1},
      {"maxrecords =100", -1},           // blank before '=': the value begins with '='
      {"maxrecords none", -1},
  };
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.line) + (flavor == reader_flavor::tolleth ? " tolleth" : " tollflow"));
      config_ptr conf = read(REQUIRED + c.line + "\nflush 1\n", flavor);
      // Both flavors log this rejection at LOG_ERR, where an invalid disable statement is logged
      // at debug priority by tolleth.
      if (c.expected < 0) {
        EXPECT_FALSE(conf);
        EXPECT_TRUE(logged(LOG_ERR, "config file: maxrecords needs a number of records (0 for no limit) in line 4\n"))
            << all_text();
        EXPECT_EQ(all_text().find("flushing"), std::string::npos) << "lines after it are not read";
        continue;
      }
      ASSERT_TRUE(conf);
      // The cast cannot lose anything: negative expectations left the loop above, and the largest
      // row is the maximum of uint32_t.
      EXPECT_EQ(conf->maxrecords, static_cast<uint32_t>(c.expected));
      // An empty row means the keyword is absent. The default then applies without any message, as
      // echoes come from lines in the file and not from defaults.
      if (c.line[0] != '\0') {
        EXPECT_TRUE(logged(LOG_DEBUG, "config: set maxrecords to " + std::to_string(c.expected) + "\n"))
            << all_text();
      } else {
        EXPECT_EQ(all_text().find("maxrecords"), std::string::npos);
      }
    }
  }
}

// dbdriver: mysql (the default) or sqlite3, in any case, in both agents,
// echoed as stored; anything else rejects the file, since a record would
// go to a database that is not the one billed. With sqlite3 the server's
// keywords that are set are named once, at LOG_INFO, as not used.
TEST_F(ConfigReader, DbdriverIsMysqlOrSqlite3) {
  // The order of the lines does not matter: mysqluser before dbdriver is still reported, so the
  // check for unused keywords has to wait until the whole file is read. mysqldatabase is not
  // reported with sqlite3, as the row with a file path shows. Extra text after the driver's name
  // rejects the file.
  struct {
    const char* lines;
    int expected;         // 0 mysql, 1 sqlite3, -1 rejected
    const char* unused;   // the LOG_INFO line; null: none
  } cases[] = {
      {"", 0, nullptr},
      {"dbdriver mysql", 0, nullptr},
      {"dbdriver sqlite3\nmysqldatabase /var/lib/tollmark/billing.db", 1, nullptr},
      {"DBDRIVER=SQLite3", 1, nullptr},
      {"dbdriver sqlite3\nserveraddress localhost\nmysqlpassword secret", 1,
       "config file: serveraddress, mysqlpassword not used with dbdriver sqlite3\n"},
      {"mysqluser tollmark\ndbdriver sqlite3", 1, "config file: mysqluser not used with dbdriver sqlite3\n"},
      {"dbdriver mysql\nserveraddress localhost", 0, nullptr},
      {"dbdriver sqlite", -1, nullptr},
      {"dbdriver", -1, nullptr},
      {"dbdriver sqlite3 file", -1, nullptr},
  };
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.lines) + (flavor == reader_flavor::tolleth ? " tolleth" : " tollflow"));
      lines.clear();
      config_ptr conf = read(REQUIRED + c.lines + "\n", flavor);
      if (c.expected < 0) {
        EXPECT_FALSE(conf);
        EXPECT_TRUE(logged(LOG_ERR, "config file: dbdriver needs mysql or sqlite3 in line 4\n")) << all_text();
        continue;
      }
      ASSERT_TRUE(conf) << all_text();
      EXPECT_EQ(conf->dbdriver, c.expected == 1 ? db_driver::sqlite3 : db_driver::mysql);
      if (std::string(c.lines).find("driver") != std::string::npos) {
        EXPECT_TRUE(logged(LOG_DEBUG, std::string("config: set dbdriver to ") +
                                          (c.expected == 1 ? "sqlite3" : "mysql") + "\n"))
            << all_text();
      }
      // Counts the notices instead of just finding one: several unused keywords must be joined
      // into a single line, and with mysql, or with no such keyword set, there must be none.
      size_t said = 0;
      for (const log_line& l : lines) said += l.text.find("not used with dbdriver") != std::string::npos;
      EXPECT_EQ(said, c.unused != nullptr ? 1u : 0u) << all_text();
      if (c.unused != nullptr) {
        EXPECT_TRUE(logged(LOG_INFO, c.unused)) << all_text();
      }
    }
  }
}

// The alternation switch: "on" (the default) or "off", in any case, in both
// agents. Any other value is refused with its line: a misspelt "off" taken
// for on would bill half of the traffic without a word.
TEST_F(ConfigReader, AlternationIsOnOrOff) {
  // The value has to be the whole word on or off, in any case. "0", "no" and "false" are refused
  // along with the misspellings, as is any word after the value; a trailing comment is fine
  // because it is cut off first.
  struct {
    const char* line;
    int expected;  // 1 on, 0 off, -1 rejected
  } cases[] = {
      {"", 1},  // absent: on, and nothing echoed
      {"alternation on", 1},
      {"alternation off", 0},
      {"alternation=off", 0},
      {"Alternation\tOFF", 0},
      {"ALTERNATION On", 1},
      {"alternation off   # each frame is seen once", 0},
      {"alternation off\nalternation on", 1},  // the last value wins
      {"alternation on\nalternation off", 0},
      {"alternation", -1},
      {"alternation no", -1},
      {"alternation 0", -1},
      {"alternation false", -1},
      {"alternation offf", -1},
      {"alternation of", -1},
      {"alternation off please", -1},
      {"alternation =off", -1},  // blank before '=': the value begins with '='
  };
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.line) + (flavor == reader_flavor::tolleth ? " tolleth" : " tollflow"));
      config_ptr conf = read(REQUIRED + c.line + "\nflush 1\n", flavor);
      if (c.expected < 0) {
        EXPECT_FALSE(conf);
        EXPECT_TRUE(logged(LOG_ERR, "config file: alternation needs on or off in line 4\n")) << all_text();
        // The line after the bad one would set flush and echo it; no trace of it shows that
        // reading stopped at the rejection.
        EXPECT_EQ(all_text().find("flushing"), std::string::npos) << "lines after it are not read";
        continue;
      }
      ASSERT_TRUE(conf);
      EXPECT_EQ(conf->alternation, c.expected == 1);
      if (c.line[0] == '\0') {
        EXPECT_EQ(all_text().find("alternation"), std::string::npos);
        continue;
      }
      // Every line echoes the value it stored, spelt in lower case.
      std::vector<std::string> echoes;
      // rfind with position 0 can match only at the start of the text, so this picks the lines
      // that begin with the given words.
      for (const log_line& l : lines)
        if (l.text.rfind("config: set alternation", 0) == 0) {
          EXPECT_EQ(l.priority, LOG_DEBUG);
          echoes.push_back(l.text);
        }
      // Must come before back(), which is undefined on an empty vector.
      ASSERT_FALSE(echoes.empty()) << all_text();
      // With two alternation lines in a row, the last echo must agree with the value kept in the
      // record, since the last line wins.
      EXPECT_EQ(echoes.back(), std::string("config: set alternation to ") + (c.expected == 1 ? "on" : "off") + "\n");
    }
  }
}

// Lists grow at the front, so the last line of the file is at index 0. Code that takes the first
// element, as for the capture device, therefore gets the one named last, and reversing the order
// would change which device is used.
TEST_F(ConfigReader, ListsHoldTheLastLineFirst) {
  // Writes out its own logfile and dumpfile lines instead of using REQUIRED, whose headers line
  // would add a third entry to the headers list checked below.
  config_ptr conf = read(
      "logfile l\ndumpfile d\n"
      "device eth0\ndevice eth1\n"
      "notdev lo\nnotdev dummy0\n"
      "iflimit ppp0\niflimit ppp1\n"
      "segment 10.0.0.0 255.0.0.0\nsegment 192.168.0.0 255.255.0.0\n"
      "headers eth 14 1\nheaders  ppp\t4   2\n"
      "hostlimit 1.1.1.1\nhostlimit 2.2.2.2\n");
  ASSERT_TRUE(conf);
  ASSERT_EQ(conf->promisc.size(), 2u);
  EXPECT_EQ(conf->promisc[0].name, "eth1");  // the capture device
  EXPECT_EQ(conf->promisc[1].name, "eth0");
  EXPECT_EQ(conf->promisc[0].reset, 0);
  ASSERT_EQ(conf->notdev.size(), 2u);
  EXPECT_EQ(conf->notdev[0].name, "dummy0");
  ASSERT_EQ(conf->iflist.size(), 2u);
  EXPECT_EQ(conf->iflist[0].name, "ppp1");
  ASSERT_EQ(conf->segment.size(), 2u);
  EXPECT_EQ(conf->segment[0].netnumber, addr("192.168.0.0"));
  EXPECT_EQ(conf->segment[1].netnumber, addr("10.0.0.0"));
  ASSERT_EQ(conf->headers.size(), 2u);
  EXPECT_EQ(conf->headers[0].name, "ppp");
  EXPECT_EQ(conf->headers[0].l, 3);
  // The second headers line separates its fields with two blanks, a tab and three blanks; they
  // still come out as "ppp", 4 and 2, so any run of blanks counts as one separator.
  EXPECT_EQ(conf->headers[0].offset, 4);
  EXPECT_EQ(conf->headers[0].type, 2);
  EXPECT_EQ(conf->headers[1].name, "eth");
  ASSERT_EQ(conf->hostlist.size(), 2u);
  EXPECT_EQ(conf->hostlist[0].ipaddr, addr("2.2.2.2"));
}

// Shows what each flavor does with the line list of the record it replaces. Both put new lines in
// front; tolleth then has only the lines of the new file, while tollflow keeps the old ones behind
// them.
TEST_F(ConfigReader, LineListPerFlavor) {
  config in_force;
  in_force.device_lines = {{"old0", "oldline"}};
  config_ptr conf = read(REQUIRED + "line eth0 north\nline ppp0   south  east\n", reader_flavor::tolleth, &in_force);
  ASSERT_TRUE(conf);
  // A reference into the first record, so it may be used only until conf is given the second
  // record below.
  const std::vector<dev2line_entry>& taken = conf->device_lines;
  ASSERT_EQ(taken.size(), 2u);  // tolleth starts from an empty list
  EXPECT_EQ(taken[0].netinterface, "ppp0");
  // The blanks between the interface and the line name are dropped, but those inside the name are
  // kept as typed: "south  east" still has both.
  EXPECT_EQ(taken[0].line, "south  east");
  EXPECT_EQ(taken[1].netinterface, "eth0");
  EXPECT_TRUE(logged(LOG_DEBUG, "config: [dev2line:] eth0 -> north\n"));

  // The same in_force record is passed again, so a read that altered it would show up here as
  // extra or missing entries.
  conf = read(REQUIRED + "line eth0 north\n", reader_flavor::tollflow, &in_force);
  ASSERT_TRUE(conf);
  ASSERT_EQ(conf->device_lines.size(), 2u);  // tollflow adds in front of what it had
  EXPECT_EQ(conf->device_lines[0].netinterface, "eth0");
  EXPECT_EQ(conf->device_lines[1].netinterface, "old0");
}

// Each part plants a level before reading, so that a level that was kept can be told from one that
// was reset. tolleth goes back to 0 when the file has no debug line; tollflow changes the level
// only when there is one.
TEST_F(ConfigReader, DebugLevelPerFlavor) {
  debug_level() = 0x4;
  ASSERT_TRUE(read(REQUIRED, reader_flavor::tolleth));
  EXPECT_EQ(debug_level(), 0) << "tolleth rereading without debug resets the level";

  debug_level() = 0x4;
  ASSERT_TRUE(read(REQUIRED, reader_flavor::tollflow));
  EXPECT_EQ(debug_level(), 0x4) << "tollflow keeps the level";

  ASSERT_TRUE(read(REQUIRED + "debug 1540\n", reader_flavor::tollflow));
  EXPECT_EQ(debug_level(), 1540);
  EXPECT_TRUE(logged(LOG_DEBUG, "config: set debugging level to 1540\n"));
}

// The reading itself logs nothing and changes nothing: its messages, level
// and lines reach the agent only as the agent logs and takes them.
TEST_F(ConfigReader, ReadingChangesNothingUntilTaken) {
  // Goes through the three steps of the fixture's read() by hand, reading, logging and taking, and
  // checks between them that each step has only its own effect.
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    SCOPED_TRACE(flavor == reader_flavor::tolleth ? "tolleth" : "tollflow");
    // A level that differs from the file's 6 and from 0, so that a change made too early would be
    // noticed whichever value it wrote.
    debug_level() = 0x104;
    lines.clear();
    std::istringstream in(REQUIRED + "debug 6\nline ppp0 south\nflush 5x\n");
    // From here the reading holds everything it found: messages, level and lines sit in its own
    // fields until the calls below pass them on.
    config_reading reading = read_config_stream(in, flavor);
    ASSERT_TRUE(reading.record) << reading.reason;
    EXPECT_TRUE(lines.empty()) << all_text();
    EXPECT_EQ(debug_level(), 0x104);
    // The line list stays out of the record because it depends on the record being replaced, which
    // is known only to take_config_reading.
    EXPECT_TRUE(reading.record->device_lines.empty()) << "the lines come with the taking";
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines[0].netinterface, "ppp0");
    EXPECT_EQ(reading.debug_level, 6);

    // The agent's log gets the reading's lines in the file's order.
    log_config_messages(reading);
    ASSERT_EQ(lines.size(), reading.messages.size());
    const std::vector<std::pair<int, std::string>> expected_tail = {
        {LOG_DEBUG, "config: set debugging level to 6\n"},
        {LOG_DEBUG, "config: [dev2line:] ppp0 -> south\n"},
        {LOG_WARNING, "config: line 6: flush value '5x' is not a whole number; read as 5\n"},
        {LOG_DEBUG, "config: set flushing to 5\n"},
        {LOG_INFO, "config file: no debugfile given, using /dev/null\n"},
    };
    // Guards the subtraction below: the sizes are unsigned, so a shorter log would wrap round to a
    // huge index.
    ASSERT_GE(lines.size(), expected_tail.size());
    const size_t first = lines.size() - expected_tail.size();
    for (size_t i = 0; i < expected_tail.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lines[first + i].priority, expected_tail[i].first);
      EXPECT_EQ(lines[first + i].text, expected_tail[i].second);
    }

    // With no record in force there are no old lines to keep, so both flavors end up with the one
    // line from this file.
    config_ptr conf = take_config_reading(std::move(reading), nullptr);
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->flush, 5);
    EXPECT_EQ(debug_level(), 6);
    ASSERT_FALSE(conf->device_lines.empty());
    EXPECT_EQ(conf->device_lines[0].netinterface, "ppp0");
  }
}

// A rejected reading changes nothing the running agent uses.
TEST_F(ConfigReader, RejectedReadingKeepsProcessState) {
  // The level and the list are set to values that the file's own debug and line statements would
  // replace. Those come before the bad line, so by the time of the rejection the reader has
  // already accepted both.
  debug_level() = 0x104;
  config in_force;
  in_force.device_lines = {{"eth0", "north"}};
  // tolleth is the stricter choice here, since an accepted reading in that flavor would reset both
  // the level and the lines.
  EXPECT_FALSE(read("debug 0\nline ppp0 south\nbogus\n" + REQUIRED, reader_flavor::tolleth, &in_force));
  EXPECT_EQ(debug_level(), 0x104);
  ASSERT_EQ(in_force.device_lines.size(), 1u);
  EXPECT_EQ(in_force.device_lines[0].netinterface, "eth0");
}

// Covers the checks made once all lines are read. They run in the order logfile, dumpfile,
// headers, and the last applies to tolleth only. A bare "headers" line is enough to satisfy it. A
// missing debugfile is no reason to reject: the name becomes /dev/null and a notice at LOG_INFO
// says so.
TEST_F(ConfigReader, EndChecks) {
  struct {
    std::string text;
    reader_flavor flavor;
    bool accepted;
    int priority;
    const char* message;
  } cases[] = {
      {"dumpfile d\nheaders e 1 1\n", reader_flavor::tolleth, false, LOG_ERR,
       "config file: no filename given\n"},
      {"logfile l\nheaders e 1 1\n", reader_flavor::tollflow, false, LOG_ERR,
       "config file: no dumpfile given\n"},
      {"", reader_flavor::tolleth, false, LOG_ERR, "config file: no filename given\n"},
      {"logfile l\ndumpfile d\n", reader_flavor::tolleth, false, LOG_ERR,
       "config file: no header information given\n"},
      {"logfile l\ndumpfile d\n", reader_flavor::tollflow, true, LOG_INFO,
       "config file: no debugfile given, using /dev/null\n"},
      {"logfile l\ndumpfile d\nheaders\n", reader_flavor::tolleth, true, LOG_INFO,
       "config file: no debugfile given, using /dev/null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    config_ptr conf = read(c.text, c.flavor);
    EXPECT_EQ(static_cast<bool>(conf), c.accepted);
    EXPECT_TRUE(logged(c.priority, c.message)) << all_text();
    if (conf) {
      EXPECT_EQ(conf->debugname, "/dev/null");
    }
  }
  // Checks run in order: the first failing one is the only message.
  read("");
  // The empty text read just above lacks both files, yet only the missing logfile may be reported.
  EXPECT_FALSE(logged(LOG_ERR, "config file: no dumpfile given\n"));
  // The counterpart to the notice: with a debugfile given, the name is kept as written and nothing
  // is said about /dev/null.
  config_ptr conf = read(REQUIRED + "debugfile /tmp/dbg\n");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->debugname, "/tmp/dbg");
  EXPECT_FALSE(logged(LOG_INFO, "config file: no debugfile given, using /dev/null\n"));
}

TEST_F(ConfigReader, UnknownKeywordNamesItsLine) {
  const std::string text =
      "# billing\n"
      "\n"
      "logfile l\n"
      "   # indented comment\n"
      "dumpfile d\r\n"
      "headers e 1 1\n"
      "Segmnet 10.0.0.0 255.0.0.0\n"
      "flush 10\n";
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    SCOPED_TRACE(flavor == reader_flavor::tolleth ? "tolleth" : "tollflow");
    EXPECT_FALSE(read(text, flavor));
    int priority = flavor == reader_flavor::tollflow ? LOG_ERR : LOG_DEBUG;
    EXPECT_TRUE(logged(priority, "config file: unknown keyword Segmnet in line 7\n")) << all_text();
    EXPECT_EQ(all_text().find("flushing"), std::string::npos);
    EXPECT_EQ(all_text().find("no filename"), std::string::npos) << "no end checks after a rejection";
  }
}

// A value that is not what its keyword takes is read as it always was, and
// the operator is told which line, which value, and what it became.
TEST_F(ConfigReader, BadValuesAreReadAsBeforeAndWarned) {
  using getter = std::function<std::string(const config&)>;
  // These helpers turn a field into text so that rows of different types fit one table; intoa's
  // result is copied because the next call overwrites it.
  auto num = [](auto field) { return [field](const config& c) { return std::to_string(c.*field); }; };
  auto text = [](std::string config::*field) { return [field](const config& c) { return c.*field; }; };
  auto address = [](uint32_t config::*field) {
    return [field](const config& c) { return std::string(intoa(c.*field)); };
  };
  // The number is copied into a string before intoa is called for the mask. Two calls in one
  // expression without a copy would both point at the same buffer and show the same address twice.
  auto segment = [](const config& c) {
    std::string number = intoa(c.segment.at(0).netnumber);
    return number + " " + intoa(c.segment.at(0).netmask);
  };
  auto first_device = [](const config& c) { return c.promisc.at(0).name; };
  auto first_host = [](const config& c) { return std::string(intoa(c.hostlist.at(0).ipaddr)); };
  auto header = [](const config& c) {
    return c.headers.at(0).name + ":" + std::to_string(c.headers.at(0).offset) + ":" +
           std::to_string(c.headers.at(0).type);
  };
  // Ignores the record, because the debug level lives in the process; read() has applied it by the
  // time this getter runs.
  auto level = [](const config&) { return std::to_string(debug_level()); };
  struct {
    // A std::string and not a char pointer, since two rows hold a NUL byte and are built with
    // explicit lengths. In the first, the NUL cuts off real text and is warned of; in the second
    // it lies behind a number sign, where the text is a comment anyway.
    std::string line;
    // The stored values follow the parsers. Out-of-range numbers are held to the int limits or
    // kept as they are, and -1 in the unsigned actuality becomes 4294967295. Addresses other than
    // hostlimit's follow inet_addr: a leading 0 means octal, so 010 is 8, and with three parts the
    // last fills 16 bits, so 192.0.2 becomes 192.0.0.2.
    getter get;
    const char* read_as;
    const char* warning;  // after "config: line 4: "
  } cases[] = {
      {"segment 10.0.0.0 255.255.255.O", segment, "10.0.0.0 255.255.255.255",
       "segment netmask '255.255.255.O' is not an IPv4 address; read as 255.255.255.255"},
      {"segment 10.0.0.300 255.0.0.0", segment, "255.255.255.255 255.0.0.0",
       "segment network number '10.0.0.300' is not an IPv4 address; read as 255.255.255.255"},
      {"segment 10.0.0.0 255.0.255.0", segment, "10.0.0.0 255.0.255.0",
       "segment netmask '255.0.255.0' is not a mask of leading ones; read as 255.0.255.0"},
      {"segment 10.0.0.1 255.0.0.0", segment, "10.0.0.1 255.0.0.0",
       "segment network 10.0.0.1 has bits set outside its netmask 255.0.0.0; read as it stands, no address is on it"},
      {"segment 010.0.0.0 255.0.0.0", segment, "8.0.0.0 255.0.0.0",
       "segment network number '010.0.0.0' is not an IPv4 address; read as 8.0.0.0"},
      {"segment 10.0.0.0 255.0.0.0 # and a comment", segment, "10.0.0.0 255.0.0.0", nullptr},
      {"segment 10.0.0.0 255.0.0.0 junk", segment, "10.0.0.0 255.0.0.0",
       "segment netmask '255.0.0.0 junk' is not an IPv4 address; read as 255.0.0.0"},
      {"ignorenet 192.168.0.0 255.255.0", [](const config& c) { return std::string(intoa(c.ignorenet.at(0).netmask)); },
       "255.255.0.0", "ignorenet netmask '255.255.0' is not an IPv4 address; read as 255.255.0.0"},
      {"flush = 5", num(&config::flush), "0", "flush value '= 5' is not a whole number; read as 0"},
      {"flush 0", num(&config::flush), "0", "flush value '0' is out of range (at least 1); read as 0"},
      {"flush 5 minutes", num(&config::flush), "5", "flush value '5 minutes' is not a whole number; read as 5"},
      {"flush 99999999999999999999", num(&config::flush), "2147483647",
       "flush value '99999999999999999999' is out of range (at least 1); read as 2147483647"},
      {"fdelay 4294967296", num(&config::fdelay), "2147483647",
       "fdelay value '4294967296' is out of range (at least 0); read as 2147483647"},
      {"fdelay -60", num(&config::fdelay), "-60", "fdelay value '-60' is out of range (at least 0); read as -60"},
      {"fdelay", num(&config::fdelay), "0", "fdelay value '' is not a whole number; read as 0"},
      {"errdelay -1", num(&config::err_delay), "-1", "errdelay value '-1' is out of range (at least 0); read as -1"},
      {"actuality -1", num(&config::actuality), "4294967295",
       "actuality value '-1' is out of range (at least 0); read as 4294967295"},
      {"minter 0", num(&config::fitful), "0", "minter value '0' is out of range (at least 1); read as 0"},
      {"dport 70000", num(&config::port), "70000", "dport value '70000' is out of range (1 to 65535); read as 70000"},
      {"dport 0", num(&config::port), "0", "dport value '0' is out of range (1 to 65535); read as 0"},
      {"dport 0x1c3f", num(&config::port), "0", "dport value '0x1c3f' is not a whole number; read as 0"},
      {"debug 4294967296", level, "2147483647",
       "debug value '4294967296' is out of range (-2147483648 to 2147483647); read as 2147483647"},
      {"debug -1", level, "-1", nullptr},  // every level
      {"disable 5x", [](const config& c) { return std::to_string(c.disabled); }, "32",
       "disable value '5x' is not a whole number; read as 5"},
      {"ignoremask 255.255.255.256", address(&config::ignoremask), "255.255.255.255",
       "ignoremask value '255.255.255.256' is not an IPv4 address; read as 255.255.255.255"},
      {"ignoremask 0xff.0.0.0", address(&config::ignoremask), "255.0.0.0",
       "ignoremask value '0xff.0.0.0' is not an IPv4 address; read as 255.0.0.0"},
      {"serverextip 192.0.2", address(&config::masqif), "192.0.0.2",
       "serverextip value '192.0.2' is not an IPv4 address; read as 192.0.0.2"},
      {"hostlimit 10.0.0.300", first_host, "10.0.0.44",
       "hostlimit value '10.0.0.300' is not an IPv4 address; read as 10.0.0.44"},
      {"hostlimit 10.0.0.1 x", first_host, "10.0.0.1", "hostlimit value '10.0.0.1 x' is not an IPv4 address; read as 10.0.0.1"},
      {"hostlimit 0x0a.0.0.010", first_host, "10.0.0.8", nullptr},  // bases are the keyword's own
      {"device", first_device, "", "device has no value; read as empty"},
      {"device eth0 eth1", first_device, "eth0 eth1", "device value 'eth0 eth1' is not one word; read as it stands"},
      {"mysqldatabase", text(&config::mysqldatabase), "", "mysqldatabase has no value; read as empty"},
      {"serveraddress=", text(&config::serveraddress), "", "serveraddress has no value; read as empty"},
      {"writemode fiel", text(&config::writemode), "fiel",
       "writemode value 'fiel' is neither file nor database; read as database"},
      {"writemode DataBase", text(&config::writemode), "DataBase", nullptr},
      {"mysqlpassword", text(&config::mysqlpassword), "", nullptr},  // a password may be empty
      {"headers eth x 1", header, "eth:0:1", "headers offset 'x' is not a whole number; read as 0"},
      {"line eth0", [](const config& c) { return c.device_lines.at(0).netinterface + "->" + c.device_lines.at(0).line; }, "eth0->",
       "line value 'eth0' names no line after the interface; read as an empty line name"},
      {std::string("flush 5\0garbage", 15), num(&config::flush), "5",
       "the line holds a NUL byte; the text after it is not read"},
      {std::string("flush 5 #\0 a comment", 20), num(&config::flush), "5", nullptr},
  };
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((flavor == reader_flavor::tolleth ? "tolleth: " : "tollflow: ") + c.line);
      config_ptr conf = read(REQUIRED + c.line + "\n", flavor);
      // Rows in this table must be ones that are warned about and still accepted. A value that
      // rejects the file belongs in the tests for rejections.
      ASSERT_TRUE(conf) << all_text();
      EXPECT_EQ(c.get(*conf), c.read_as);
      std::vector<std::string> warnings;
      for (const log_line& l : lines)
        if (l.priority == LOG_WARNING) warnings.push_back(l.text);
      if (c.warning == nullptr) {
        EXPECT_TRUE(warnings.empty()) << all_text();
      } else {
        // Compares the full list, so a second warning for the same line fails just like a missing
        // one.
        EXPECT_EQ(warnings, std::vector<std::string>{std::string("config: line 4: ") + c.warning + "\n"});
      }
    }
  }
}

// The well-formed values of every keyword warn of nothing.
TEST_F(ConfigReader, GoodValuesWarnOfNothing) {
  // Uses the edges of the accepted ranges where it can: fdelay 0, errdelay 0, disable 12, dport
  // 65535, maxrecords 0, and masks of all ones and all zeros. A warning rule that is off by one
  // shows up here. A new keyword should get a well-formed line here too.
  const std::string text = REQUIRED +
      "debugfile /var/log/dbg\nflush 600\nfdelay 0\nwritemode file\nserveraddress db:3307\nmysqluser u\n"
      "mysqlpassword pw\nmysqldatabase billing\nactuality 744\nminter 100\ndynamicip /var/dyn/\n"
      "ignoremask 255.255.255.0\ndebug 6\ndisable 12\nignorenet 10.9.0.0 255.255.0.0\n"
      "segment 10.0.0.0 255.0.0.0\nsegment 192.0.2.7 255.255.255.255\nsegment 0.0.0.0 0.0.0.0\n"
      "exclude-name-lookup 10.8.0.0 255.255.0.0\ndynamicnet 10.7.0.0 255.255.0.0\n"
      "dontignore 10.9.1.0 255.255.255.0\nsegment 2001:db8::/32\ndevice eth0\nnotdev lo\nerrdelay 0\n"
      "line eth0 north\nhostlimit 10.0.0.1\niflimit ppp0\nserverextip 192.0.2.1\nduser tollmark\n"
      "dgroup tollmark\nmaxrecords 0\nalternation off\ndport 65535\nmetricsfile /run/m\nignoremask6 64\n";
  for (reader_flavor flavor : {reader_flavor::tolleth, reader_flavor::tollflow}) {
    ASSERT_TRUE(read(text, flavor)) << all_text();
    for (const log_line& l : lines) EXPECT_NE(l.priority, LOG_WARNING) << l.text;
  }
}

// A rejected file hands its reason to the caller, who names the file with it.
TEST_F(ConfigReader, RejectionGivesItsReason) {
  struct {
    std::string text;
    reader_flavor flavor;
    const char* reason;
  } cases[] = {
      {REQUIRED + "\n\n\n\n\n\n\n\n\nsegmnet 10.0.0.0 255.0.0.0\n", reader_flavor::tolleth,
       "unknown keyword segmnet in line 13"},
      {REQUIRED + "segmnet 10.0.0.0 255.0.0.0\n", reader_flavor::tollflow, "unknown keyword segmnet in line 4"},
      {REQUIRED + "disable 13\n", reader_flavor::tolleth, "invalid disable statement in line 4"},
      {REQUIRED + "segment 10.0.0.0\n", reader_flavor::tollflow,
       "segment needs a network number and a netmask in line 4"},
      {REQUIRED + "segment 2001:db8::1/32\n", reader_flavor::tolleth,
       "segment network 2001:db8::1/32 has bits set past its prefix length in line 4"},
      {REQUIRED + "hostlimit 10.0\n", reader_flavor::tolleth, "hostlimit needs four parts a.b.c.d in line 4"},
      {REQUIRED + "maxrecords -1\n", reader_flavor::tolleth,
       "maxrecords needs a number of records (0 for no limit) in line 4"},
      {REQUIRED + "alternation of\n", reader_flavor::tollflow, "alternation needs on or off in line 4"},
      {REQUIRED + "ignoremask6 129\n", reader_flavor::tollflow, "ignoremask6 needs a prefix length from 0 to 128 in line 4"},
      {"dumpfile d\n", reader_flavor::tollflow, "no filename given"},
      {"logfile l\n", reader_flavor::tollflow, "no dumpfile given"},
      {"logfile l\ndumpfile d\n", reader_flavor::tolleth, "no header information given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Stops after the reading step, as the reason is in the reading itself and does not depend on
    // its messages being logged.
    std::istringstream in(c.text);
    config_reading reading = read_config_stream(in, c.flavor);
    EXPECT_FALSE(reading.record);
    EXPECT_EQ(reading.reason, c.reason);
  }
  // For a file that cannot be opened the reason is the system's error text alone. The path is left
  // out because the caller names the file.
  config_reading reading = read_config("/nonexistent/billing.conf", reader_flavor::tolleth);
  EXPECT_FALSE(reading.record);
  EXPECT_EQ(reading.reason, "No such file or directory");
}

// The reader's line buffer holds 1023 characters: a longer line is read as
// several lines, each counted.
TEST_F(ConfigReader, LongLineIsReadInPieces) {
  // "logfile " takes 8 characters and the slash 1, so 1023 - 9 = 1014 letters bring the line to
  // exactly 1023.
  std::string path = "/" + std::string(1023 - 9, 'p');
  std::string first = "logfile " + path;  // exactly 1023 characters
  ASSERT_EQ(first.size(), 1023u);
  // There is no newline between the path and "flush 77". The buffer is full at that point, so the
  // rest is read as a new line and sets flush, while the path is stored whole.
  config_ptr conf = read(first + "flush 77\ndumpfile d\nheaders e 1 1\n");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->filename, path);
  EXPECT_EQ(conf->flush, 77);

  // A line of exactly 1023 characters leaves its newline as an empty line.
  EXPECT_FALSE(read(first + "\n" + "dumpfile d\nheaders e 1 1\nbad\n"));
  EXPECT_TRUE(logged(LOG_DEBUG, "config file: unknown keyword bad in line 5\n")) << all_text();
}

// Pins the exact text and order of the echo for each keyword in the file. Most lines give one
// message, the network keywords two. Some wordings differ from the keyword, such as "fitful" for
// minter and "masqif" for serverextip, so a search of the log has to use the texts below.
TEST_F(ConfigReader, EchoLines) {
  const std::string text =
      "logfile /var/log/t\ndumpfile /var/tmp/d\ndebugfile /var/log/dbg\n"
      "flush 600\nfdelay 30\nwritemode file\nserveraddress db\nmysqluser u\n"
      "mysqlpassword Pa55 w0rd\nmysqldatabase billing\nactuality 10\nminter 5\n"
      "dynamicip /var/dyn/\nignoremask 255.255.255.0\ndebug 6\ndisable 4\n"
      "ignorenet 10.9.0.0 255.255.0.0\nsegment 10.0.0.0 255.0.0.0\n"
      "exclude-name-lookup 10.8.0.0 255.255.0.0\ndynamicnet 10.7.0.0 255.255.0.0\n"
      "dontignore 10.9.1.0 255.255.255.0\nheaders eth 14 1\ndevice eth0\nnotdev lo\n"
      "errdelay 2\nline eth0 north\nhostlimit 10.0.0.1\niflimit ppp0\nserverextip 192.0.2.1\n"
      "duser nobody\ndgroup nogroup\ndport 9995\n";
  ASSERT_TRUE(read(text));
  const char* expected[] = {
      "config: set filename to /var/log/t\n",
      "config: set dumpfile to /var/tmp/d\n",
      "config: set debugfile to /var/log/dbg\n",
      "config: set flushing to 600\n",
      "config: set fdelay to 30\n",
      "config: set writemode to file\n",
      "config: set serveraddress to db\n",
      "config: set mysqluser to u\n",
      "config: set mysqlpassword (not shown)\n",
      "config: set mysqldatabase to billing\n",
      "config: set actuality to 10\n",
      "config: set fitful to 5\n",
      "config: set dynamicip to /var/dyn\n",
      "config: set ignoremask to 255.255.255.0\n",
      "config: set debugging level to 6\n",
      "config: disabled field 4\n",
      "config: added ignore network (netnumber 10.9.0.0)\n",
      "config: added ignore network (netmask 255.255.0.0)\n",
      "config: added network segment (netnumber 10.0.0.0)\n",
      "config: added network segment(netmask 255.0.0.0)\n",
      "config: added exclude-name-lookup network (netnumber 10.8.0.0)\n",
      "config: added exclude-name-lookup network (netmask 255.255.0.0)\n",
      "config: set dynamic network (netnumber 10.7.0.0)\n",
      "config: set dynamic network (netmask 255.255.0.0)\n",
      "config: added dontignore network (netnumber 10.9.1.0)\n",
      "config: added dontignore network (netmask 255.255.255.0)\n",
      "config: added headerinfo (eth:14:1)\n",
      "config: added promiscous device eth0\n",
      "config: added notdevice lo\n",
      "config: set delay on error to 2\n",
      "config: [dev2line:] eth0 -> north\n",
      "config: added hostlimit 10.0.0.1\n",
      "config: added iflist ppp0\n",
      "config: set masqif to 192.0.2.1\n",
      "config: set daemon user to nobody\n",
      "config: set daemon group to nogroup\n",
      "config: set port number for daemon to 9995\n",
  };
  // The sizes must match before the loop indexes both arrays. An exact count also shows that
  // nothing else was logged; the file sets debugfile, so the /dev/null notice does not appear.
  ASSERT_EQ(lines.size(), std::size(expected)) << all_text();
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].priority, LOG_DEBUG);
    EXPECT_EQ(lines[i].text, expected[i]);
  }
  EXPECT_EQ(all_text().find("Pa55"), std::string::npos) << "the password is never echoed";
}

// A value is data, never a format: texts with conversion specifiers are
// echoed as they stand.
TEST_F(ConfigReader, ValuesAreNotFormats) {
  // writemode suits this test because it stores any text, even one that is neither file nor
  // database, and echoes it. Used as a format, the text would make the logger fetch arguments that
  // were not passed.
  ASSERT_TRUE(read(REQUIRED + "writemode %s%n%x\nmysqlpassword %s%n\n"));
  EXPECT_TRUE(logged(LOG_DEBUG, "config: set writemode to %s%n%x\n"));
}

// A file that cannot be opened yields a reading without a record and with one message, which
// reaches the log only through log_config_messages, as with any other rejection. Here the message
// does name the path.
TEST(ConfigFile, MissingFileGivesNullAndNamesIt) {
  // A plain TEST has no fixture, so it needs a capture of its own, alive before anything is
  // logged.
  test_support::sys_log_capture log;
  config_reading reading = read_config("/nonexistent/billing.conf", reader_flavor::tolleth);
  EXPECT_FALSE(reading.record);
  log_config_messages(reading);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].priority, LOG_ERR);
  EXPECT_EQ(log.lines[0].text, "cannot open config file /nonexistent/billing.conf: No such file or directory\n");
}

TEST(ConfigFile, ReadsTheNamedFile) {
  std::string path_text = test_support::temp_template("tollmark-config-XXXXXX");
  // mkstemp replaces the X's of its template in place, so it must be given the string's own
  // writable buffer; path then names the file that was made.
  char* path = path_text.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "logfile /l\r\ndumpfile /d\r\nflush 5\r\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Takes the record straight out of the reading, so nothing is logged and the debug level stays
  // as it was. The tollflow flavor is needed because the text has no headers line, which tolleth
  // would refuse.
  config_ptr conf = read_config(path, reader_flavor::tollflow).record;
  // Removed before the assertions, which may leave the test early and would then leave the file
  // behind.
  unlink(path);
  ASSERT_TRUE(conf);
  // The file's lines end in CR-LF; a carriage return kept in the value would make this "/l\r".
  EXPECT_EQ(conf->filename, "/l");
  EXPECT_EQ(conf->flush, 5);
}

TEST(NetworkLists, Membership) {
  std::vector<ipnetwork> list = {{addr("10.0.0.0"), addr("255.0.0.0")},
                                 {addr("192.168.1.0"), addr("255.255.255.0")}};
  struct {
    const char* address;
    int onlist;
  } cases[] = {
      {"10.200.3.4", 1}, {"192.168.1.77", 1}, {"192.168.2.1", 0}, {"11.0.0.1", 0}, {"0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(onnetlist(addr(c.address), list), c.onlist);
  }
  EXPECT_EQ(onnetlist(addr("10.0.0.1"), {}), 0);
  EXPECT_EQ(onnet(addr("10.0.0.1"), list[0]), 1);
  EXPECT_EQ(onnet(addr("10.0.0.1"), list[1]), 0);
}

// Pins two things that callers depend on: the octets are printed in network order, and the result
// lives in one shared buffer.
TEST(Intoa, FirstOctetFirstInOneBuffer) {
  EXPECT_STREQ(intoa(addr("10.0.0.5")), "10.0.0.5");
  EXPECT_STREQ(intoa(addr("255.255.255.255")), "255.255.255.255");
  const char* first = intoa(addr("1.2.3.4"));
  // Called only for its effect on the buffer. The pointer from the call before now shows the new
  // address, so a caller that needs two addresses at once must copy the first.
  intoa(addr("5.6.7.8"));
  EXPECT_STREQ(first, "5.6.7.8") << "each call overwrites the previous result";
}

}  // namespace

namespace {

// Formats into a local buffer of IPV6_TEXT_SIZE and returns a copy, so unlike intoa its results
// can be held side by side and compared freely.
std::string text6(const ipv6_address& a) {
  char out[IPV6_TEXT_SIZE];
  ipv6_text(a, out);
  return out;
}

// The IPv6 form of every network keyword: one word, the prefix length after
// a slash; the number and mask as held, the two echo lines of the IPv4
// sibling with the IPv6 texts, and the IPv4 lists untouched.
TEST_F(ConfigReader, Ipv6NetworkForms) {
  // The expected texts are in canonical form, so the upper-case row with written-out zeros comes
  // back as "2001:db8::". The mask follows from the prefix: 104 bits are six full groups of 16
  // plus 8 bits, giving ff00 in the seventh, and 10 bits give ffc0.
  struct {
    const char* value;
    const char* number;
    const char* mask;
    int prefix;
  } cases[] = {
      {"2001:db8:1::/48", "2001:db8:1::", "ffff:ffff:ffff::", 48},
      {"2001:DB8:0:0:0:0:0:0/32", "2001:db8::", "ffff:ffff::", 32},
      {"::/0", "::", "::", 0},
      {"2001:db8::1/128", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0", "ffff:ffff:ffff:ffff:ffff:ffff:ff00:0", 104},
      {"fe80::/10", "fe80::", "ffc0::", 10},
  };
  struct {
    const char* keyword;
    const char* number_echo;
    const char* mask_echo;
  } keywords[] = {
      {"segment", "config: added network segment (netnumber %s)\n", "config: added network segment(netmask %s)\n"},
      {"ignorenet", "config: added ignore network (netnumber %s)\n", "config: added ignore network (netmask %s)\n"},
      {"dontignore", "config: added dontignore network (netnumber %s)\n",
       "config: added dontignore network (netmask %s)\n"},
      {"exclude-name-lookup", "config: added exclude-name-lookup network (netnumber %s)\n",
       "config: added exclude-name-lookup network (netmask %s)\n"},
      {"dynamicnet", "config: set dynamic network (netnumber %s)\n", "config: set dynamic network (netmask %s)\n"},
  };
  // Fills the single %s of an echo text from the table with the expected address. The buffer of
  // 200 is well above the longest text plus a full IPv6 address of 39 characters.
  auto echo = [](const char* format, const char* value) {
    char line[200];
    snprintf(line, sizeof line, format, value);
    return std::string(line);
  };
  for (const auto& k : keywords) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.keyword) + " " + c.value);
      // The blanks after the value must be dropped, or they would be taken as part of the prefix
      // length.
      config_ptr conf = read(REQUIRED + k.keyword + " " + c.value + "   \n");
      ASSERT_TRUE(conf) << all_text();
      std::string name = k.keyword;
      ipv6_network net;
      if (name == "segment") net = conf->segment6.at(0);
      if (name == "ignorenet") net = conf->ignorenet6.at(0);
      if (name == "dontignore") net = conf->dontignore6.at(0);
      if (name == "exclude-name-lookup") net = conf->excludenamelookup6.at(0);
      if (name == "dynamicnet") net = conf->dynamicnet6;
      EXPECT_EQ(text6(net.number), c.number);
      EXPECT_EQ(text6(net.mask), c.mask);
      EXPECT_EQ(net.prefix, c.prefix);
      EXPECT_TRUE(logged(LOG_DEBUG, echo(k.number_echo, c.number))) << all_text();
      EXPECT_TRUE(logged(LOG_DEBUG, echo(k.mask_echo, c.mask))) << all_text();
      EXPECT_TRUE(conf->segment.empty() && conf->ignorenet.empty() && conf->dontignore.empty() &&
                  conf->excludenamelookup.empty());
      // Only an IPv6 segment makes the record account IPv6 traffic; naming an IPv6 network under
      // one of the other keywords does not.
      EXPECT_EQ(accounts_ipv6(*conf), name == "segment");
    }
  }
}

// A bad IPv6 network refuses the file, where a bad IPv4 address is merely warned about and read as
// something else. There are two messages: one for text that is not address/prefix with a decimal
// length from 0 to 128, and one for a well-formed network whose address has bits beyond its
// prefix, as in 2001:db8::1/48.
TEST_F(ConfigReader, BadIpv6NetworkRejectsTheFileNamingTheLine) {
  struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"segment 2001:db8::", "config file: segment needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"segment 2001:db8::/129", "config file: segment needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"ignorenet 2001:db8::/-1", "config file: ignorenet needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"dontignore 2001:db8::/0x20", "config file: dontignore needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"segment 2001:db8::/", "config file: segment needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"segment 2001:db8:::1/64", "config file: segment needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"segment 2001:db8::g/64", "config file: segment needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"segment 2001:db8::/48 ffff:ffff::", "config file: segment needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"dynamicnet 1:2:3:4:5:6:7:8:9/64", "config file: dynamicnet needs an IPv6 network as address/prefix (2001:db8:1::/48) in line 5\n"},
      {"segment 2001:db8::1/48", "config file: segment network 2001:db8::1/48 has bits set past its prefix length in line 5\n"},
      {"exclude-name-lookup ::1/127", "config file: exclude-name-lookup network ::1/127 has bits set past its prefix length in line 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(read(REQUIRED + "\n" + c.line + "\n"));
    EXPECT_TRUE(logged(LOG_ERR, c.message)) << all_text();
  }
}

TEST_F(ConfigReader, Ignoremask6IsAPrefixLength) {
  config_ptr absent = read(REQUIRED);
  ASSERT_TRUE(absent);
  // -1 marks an absent keyword. It has to differ from 0, which is a valid length.
  EXPECT_EQ(absent->ignoremask6, -1);
  struct {
    const char* value;
    int prefix;  // -1: rejected
  } cases[] = {{"0", 0}, {"64", 64}, {"128", 128}, {"129", -1}, {"-1", -1}, {"", -1}, {"64 bits", -1}, {"0x40", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    config_ptr conf = read(REQUIRED + "ignoremask6 " + c.value + "\n");
    if (c.prefix < 0) {
      EXPECT_FALSE(conf);
      EXPECT_TRUE(logged(LOG_ERR, "config file: ignoremask6 needs a prefix length from 0 to 128 in line 4\n"))
          << all_text();
      continue;
    }
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->ignoremask6, c.prefix);
    // The record holds the mask itself beside the length, and the two must agree; code that
    // changes one has to change the other.
    EXPECT_EQ(conf->ignoremask6_bits, ipv6_prefix_mask(c.prefix));
    EXPECT_TRUE(logged(LOG_DEBUG, "config: set ignoremask6 to " + std::to_string(c.prefix) + "\n")) << all_text();
  }
  // The IPv4 keyword is a keyword of its own.
  config_ptr both = read(REQUIRED + "ignoremask 255.255.255.0\nignoremask6 56\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ignoremask, addr("255.255.255.0"));
  EXPECT_EQ(both->ignoremask6, 56);
}

// Lines of the two families are mixed in the file but go to separate lists, each with its own last
// line first. Their order relative to each other is not kept.
TEST_F(ConfigReader, Ipv6ListsHoldTheLastLineFirstBesideTheIpv4Ones) {
  config_ptr conf = read(REQUIRED +
                         "segment 2001:db8:1::/48\nsegment 10.0.0.0 255.0.0.0\nsegment 2001:db8:2::/48\n"
                         "segment 192.168.0.0 255.255.0.0\n");
  ASSERT_TRUE(conf);
  ASSERT_EQ(conf->segment6.size(), 2u);
  EXPECT_EQ(text6(conf->segment6[0].number), "2001:db8:2::");
  EXPECT_EQ(text6(conf->segment6[1].number), "2001:db8:1::");
  ASSERT_EQ(conf->segment.size(), 2u);
  EXPECT_EQ(conf->segment[0].netnumber, addr("192.168.0.0"));
}

TEST(Ipv6Text, Rfc5952Form) {
  const char* cases[][2] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},  // the longer run
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::192.0.2.1", "::c000:201"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"0:0:0:0:0:ffff:ffff:ffff", "::ffff:255.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    ipv6_address a;
    ASSERT_TRUE(parse_ipv6_address(c[0], a));
    EXPECT_EQ(text6(a), c[1]);
    char exact[IPV6_TEXT_SIZE];
    // put_ipv6_address returns the end of what it wrote. Strictly less than the buffer size leaves
    // room for a terminating NUL, even in the row of eight full groups, which takes 39 characters.
    EXPECT_LT(put_ipv6_address(exact, a) - exact, static_cast<long>(IPV6_TEXT_SIZE));
  }
  ipv6_address a;
  // The IPv6 parser refuses a plain IPv4 address, an empty text and one longer than any valid
  // address, so a caller can use the result to tell the two families apart.
  EXPECT_FALSE(parse_ipv6_address("10.0.0.1", a));
  EXPECT_FALSE(parse_ipv6_address("", a));
  EXPECT_FALSE(parse_ipv6_address(std::string(60, ':'), a));
}

TEST(NetworkLists, Ipv6Membership) {
  ipv6_network n;
  // A prefix that ends inside a group: 41 bits are two full groups plus 9 bits of the third, where
  // the mask is ff80. Third groups from 80 to ff therefore match, while 7f masks to 0 and 100
  // stays 100, so both fall outside.
  ASSERT_EQ(parse_ipv6_network("2001:db8:80::/41", n), ipv6_network_reading::ok);
  struct {
    const char* addr;
    bool in;
  } cases[] = {{"2001:db8:80::", true}, {"2001:db8:ff:ffff:ffff:ffff:ffff:ffff", true}, {"2001:db8:7f::1", false},
               {"2001:db8:100::", false}, {"2001:db9:80::", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    ipv6_address a;
    ASSERT_TRUE(parse_ipv6_address(c.addr, a));
    EXPECT_EQ(on_ipv6_net(a, n), c.in);
    // A list of one network must give the same answer as the single test, for members and for
    // addresses outside.
    EXPECT_EQ(on_ipv6_netlist(a, {n}), c.in);
  }
}

}  // namespace
