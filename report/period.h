// The period of a report: which rows it takes, by their timeto, from its
// start up to, not including, its end. Times are civil local times, as the
// agents and the compactor stamp the rows (the report's TZ is the agents'),
// so no bound moves with a change of daylight saving time.
//
// A bound is a word, a date or a date and time:
//   today, yesterday, this-month, last-month
//   YYYY-MM            a month
//   YYYY-MM-DD         a day
//   YYYY-MM-DD hh:mm[:ss]  (or with a T between) an instant
// As --from, a word, month or day starts where it starts; as --to, it ends
// where it ends (--to 2024-03-31 takes the whole of the 31st), and an
// instant is the first time not taken.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

struct civil_time {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to the month's last
  int hour = 0;
  int minute = 0;
  int second = 0;
  auto operator<=>(const civil_time&) const = default;
};

struct report_period {
  civil_time from;
  civil_time to;  // not included
};

// The first instant of the range a bound names and the first after it.
struct bound_range {
  civil_time start;
  civil_time end;
};

// Reads one bound; now is the local time the words are taken from. Empty,
// with the reason in error, for anything else (a date that does not exist,
// a year outside 1000 to 9998).
std::optional<bound_range> parse_bound(std::string_view text, const civil_time& now, std::string& error);

// The period of the two bounds, either absent: --from alone ends at the end
// of the current month, --to alone starts at the start of the month its
// last instant lies in, neither is the current month. Empty with the reason
// when a bound is bad or the period ends where or before it starts.
std::optional<report_period> make_period(const std::optional<std::string>& from, const std::optional<std::string>& to,
                                         const civil_time& now, std::string& error);

// 'YYYY-MM-DD hh:mm:ss', as the database shows a time.
std::string civil_text(const civil_time& t);

// The local time of t.
civil_time local_civil(time_t t);
