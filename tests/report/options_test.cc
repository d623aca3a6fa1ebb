/*
 * Checks how the report's command line becomes options, and how its --from and --to texts become a
 * period with an exclusive end. Tables of cases feed parse_options and make_period, which return
 * an empty optional and fill an error text when they refuse the input. The messages are compared
 * word for word, so a change of wording has to be made here too. The current time is passed in as
 * a value, which keeps the results independent of the clock.
 */
#include "report/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "report/period.h"

namespace {

// Splits at white space, so no argument in a case can contain a space, and the empty line gives no
// arguments at all.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(ReportOptions, ReadsEachOptionOrSaysWhyNot) {
  struct option_case {
    const char* line;
    const char* error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"--by account,day --top 10 --format csv -H", ""},
      {"--by=host --format=json --account=17", ""},
      {"--by account,account", "--by names account twice"},
      {"--by account,day,hour", "--by takes one or two keys"},
      {"--by acount", "unknown --by key 'acount' (account, host, protocol, day or hour)"},
      {"--by", "--by needs a value"},
      {"--by account,", "unknown --by key '' (account, host, protocol, day or hour)"},
      {"--format xml", "unknown --format 'xml' (table, csv or json)"},
      {"--top 0", "--top needs a number from 1 to 1000000, not '0'"},
      {"--top -3", "--top needs a number from 1 to 1000000, not '-3'"},
      {"--top 1e3", "--top needs a number from 1 to 1000000, not '1e3'"},
      {"--account 4294967296", "--account needs an account number (0 to 4294967295), not '4294967296'"},
      {"--account 17;drop", "--account needs an account number (0 to 4294967295), not '17;drop'"},
      {"--host 10.0.0.1'--", "--host needs an IPv4 or IPv6 address, not '10.0.0.1'--'"},
      {"--host 010.0.0.1", "--host needs an IPv4 or IPv6 address, not '010.0.0.1'"},
      {"--host 10.0.0.0/8", "--host needs an IPv4 or IPv6 address, not '10.0.0.0/8'"},
      {"--html page.html --by account", "--html charts bytes per day or hour: --by needs day or hour"},
      {"--html page.html", ""},
      {"--frm today", "unknown option '--frm'"},
      {"today", "unexpected argument 'today'"},
      {"-c", "-c needs a value"},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const std::optional<report_options> o = parse_options(words(c.line), error);
    // Accepted and refused are told apart by the expected message alone: a value must come back
    // exactly when that message is empty. The next check then also requires that an accepted line
    // leaves error untouched.
    EXPECT_EQ(o.has_value(), *c.error == '\0');
    EXPECT_EQ(error, c.error);
  }
}

TEST(ReportOptions, HostsAsTheWriterStoresThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"fe80::0:0:1", "fe80::1"},
  };
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    std::string error;
    const std::optional<report_options> o = parse_options({"--host", given}, error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->host.value_or(""), stored);
  }
}

// The default keys depend on the output: account alone normally, account and day with --html,
// which charts over time. Keys given with --by keep their order, so hour,host stays hour first.
TEST(ReportOptions, KeysAndDefaults) {
  std::string error;
  std::optional<report_options> o = parse_options({}, error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->by, std::vector<report_key>{report_key::account});
  EXPECT_EQ(o->config_path, "/etc/billing.conf");
  o = parse_options({"--html", "p.html"}, error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->by, (std::vector<report_key>{report_key::account, report_key::day}));
  o = parse_options({"--by", "hour,host", "-c", "/tmp/b.conf"}, error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->by, (std::vector<report_key>{report_key::hour, report_key::host}));
  EXPECT_EQ(o->config_path, "/tmp/b.conf");
}

// A --to that names a day or month includes it whole, so 2024-02-29 ends at 2024-03-01 00:00:00;
// one with a time of day is the end itself. Without --to the period ends with the current month.
// Without --from it starts with the month of the last moment covered: --to "2024-02-01 00:00"
// excludes February, so the start is 2024-01-01. An end equal to the start is refused as well.
TEST(ReportPeriod, BoundsWordsAndBadDates) {
  const civil_time now{2024, 3, 15, 10, 30, 0};
  struct period_case {
    const char* from;  // null: not given
    const char* to;
    const char* start;  // null: refused with error
    // Holds the expected end when start is set, and the expected error when start is null.
    const char* end_or_error;
  } cases[] = {
      {nullptr, nullptr, "2024-03-01 00:00:00", "2024-04-01 00:00:00"},
      {"today", "today", "2024-03-15 00:00:00", "2024-03-16 00:00:00"},
      {"yesterday", "yesterday", "2024-03-14 00:00:00", "2024-03-15 00:00:00"},
      {"last-month", "last-month", "2024-02-01 00:00:00", "2024-03-01 00:00:00"},
      {"this-month", nullptr, "2024-03-01 00:00:00", "2024-04-01 00:00:00"},
      {"2024-02-28", "2024-02-29", "2024-02-28 00:00:00", "2024-03-01 00:00:00"},
      {"2023-12-31 23:00", "2024-01-01 01:00:30", "2023-12-31 23:00:00", "2024-01-01 01:00:30"},
      {"2024-01-01T06:00:00", "2024-01", "2024-01-01 06:00:00", "2024-02-01 00:00:00"},
      {nullptr, "2023-12-31", "2023-12-01 00:00:00", "2024-01-01 00:00:00"},
      {nullptr, "2024-02-01 00:00", "2024-01-01 00:00:00", "2024-02-01 00:00:00"},
      {"2023-02-29", nullptr, nullptr, "--from '2023-02-29' has no such day"},
      {"2024-13-01", nullptr, nullptr, "--from '2024-13-01' has no such month"},
      {"2024-03-01 24:00", nullptr, nullptr, "--from '2024-03-01 24:00' has no such time of day"},
      {"0999-01-01", nullptr, nullptr, "--from '0999-01-01' has a year outside 1000 to 9998"},
      {"9999-12", nullptr, nullptr, "--from '9999-12' has a year outside 1000 to 9998"},
      {"2024-3-1", nullptr, nullptr,
       "--from '2024-3-1' is neither a date (YYYY-MM-DD, YYYY-MM, YYYY-MM-DD hh:mm[:ss]) nor one of today, "
       "yesterday, this-month, last-month"},
      {nullptr, "tomorow", nullptr,
       "--to 'tomorow' is neither a date (YYYY-MM-DD, YYYY-MM, YYYY-MM-DD hh:mm[:ss]) nor one of today, "
       "yesterday, this-month, last-month"},
      {"2024-03-02", "2024-03-01", nullptr,
       "the period ends before it starts (from 2024-03-02 00:00:00 to 2024-03-02 00:00:00)"},
      {"2024-03-01 10:00", "2024-03-01 10:00", nullptr,
       "the period ends before it starts (from 2024-03-01 10:00:00 to 2024-03-01 10:00:00)"},
      {"2025-01-01", nullptr, nullptr,
       "the period ends before it starts (from 2025-01-01 00:00:00 to 2024-04-01 00:00:00)"},
  };
  for (const period_case& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "-") + " / " + (c.to ? c.to : "-"));
    std::string error;
    // Turns a null into an absent option, which make_period fills with a default, as opposed to an
    // empty text.
    auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
    const std::optional<report_period> p = make_period(text(c.from), text(c.to), now, error);
    if (c.start == nullptr) {
      EXPECT_FALSE(p);
      EXPECT_EQ(error, c.end_or_error);
    } else {
      // Has to be an ASSERT, because the lines below dereference p.
      ASSERT_TRUE(p) << error;
      EXPECT_EQ(civil_text(p->from), c.start);
      EXPECT_EQ(civil_text(p->to), c.end_or_error);
    }
  }
}

// On 1 January, yesterday falls in the old year, and last-month as an end means the end of
// December, 2024-01-01. On 31 December, the end of today is already in 2025.
TEST(ReportPeriod, WordsAtTheYearsEdges) {
  std::string error;
  const std::optional<report_period> january = make_period("yesterday", "last-month", {2024, 1, 1, 0, 0, 1}, error);
  ASSERT_TRUE(january) << error;
  EXPECT_EQ(civil_text(january->from), "2023-12-31 00:00:00");
  EXPECT_EQ(civil_text(january->to), "2024-01-01 00:00:00");
  const std::optional<report_period> december = make_period("today", std::nullopt, {2024, 12, 31, 23, 59, 59}, error);
  ASSERT_TRUE(december) << error;
  EXPECT_EQ(civil_text(december->to), "2025-01-01 00:00:00");
}

}  // namespace
