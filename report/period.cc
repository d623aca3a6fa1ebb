/*
 * Works out the span of local time a report covers. parse_bound reads a word, month, day or
 * instant into a start and an end; make_period takes the start of --from and the end of --to and
 * fills in whichever is absent. The arithmetic is done on calendar fields, not on time_t. Only
 * local_civil consults the system's time zone, and the time it gives can serve as the now that the
 * words are read against.
 */
#include "report/period.h"

#include <cstdio>

namespace {

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
  // The month indexes the table, so it must be 1 to 12; parse_bound checks it before asking for
  // the days.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

civil_time day_start(int year, int month, int day) { return {year, month, day, 0, 0, 0}; }

civil_time next_day(const civil_time& t) {
  if (t.day < days_in(t.year, t.month)) return day_start(t.year, t.month, t.day + 1);
  if (t.month < 12) return day_start(t.year, t.month + 1, 1);
  return day_start(t.year + 1, 1, 1);
}

civil_time previous_day(const civil_time& t) {
  if (t.day > 1) return day_start(t.year, t.month, t.day - 1);
  if (t.month > 1) return day_start(t.year, t.month - 1, days_in(t.year, t.month - 1));
  return day_start(t.year - 1, 12, 31);
}

civil_time month_start(int year, int month) { return day_start(year, month, 1); }

civil_time next_month(const civil_time& t) {
  return t.month < 12 ? month_start(t.year, t.month + 1) : month_start(t.year + 1, 1);
}

civil_time previous_month(const civil_time& t) {
  return t.month > 1 ? month_start(t.year, t.month - 1) : month_start(t.year - 1, 12);
}

// The instant one second before t (t a start of a day or later).
civil_time second_before(const civil_time& t) {
  // Borrows from field to field and needs the previous date only when t is midnight: 2024-03-01
  // 00:00:00 becomes 2024-02-29 23:59:59.
  civil_time s = t;
  if (s.second > 0) return --s.second, s;
  s.second = 59;
  if (s.minute > 0) return --s.minute, s;
  s.minute = 59;
  if (s.hour > 0) return --s.hour, s;
  s.hour = 23;
  const civil_time before = previous_day(t);
  s.year = before.year;
  s.month = before.month;
  s.day = before.day;
  return s;
}

// Exactly count digits at text[at...]; -1 otherwise.
int digits(std::string_view text, size_t at, size_t count) {
  // A text that is too short gives -1 just as a wrong character does, so parse_bound may ask for
  // digits before it knows the length.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<bound_range> fail(std::string& error, std::string_view text, const char* why) {
  error = "'" + std::string(text.substr(0, 64)) + "' " + why;
  return std::nullopt;
}

}  // namespace

std::optional<bound_range> parse_bound(std::string_view text, const civil_time& now, std::string& error) {
  const civil_time today = day_start(now.year, now.month, now.day);
  if (text == "today") return bound_range{today, next_day(today)};
  if (text == "yesterday") return bound_range{previous_day(today), today};
  if (text == "this-month") {
    const civil_time start = month_start(now.year, now.month);
    return bound_range{start, next_month(start)};
  }
  if (text == "last-month") {
    const civil_time start = month_start(now.year, now.month);
    return bound_range{previous_month(start), start};
  }
  const char* form =
      "is neither a date (YYYY-MM-DD, YYYY-MM, YYYY-MM-DD hh:mm[:ss]) nor one of today, yesterday, this-month, "
      "last-month";
  const int year = digits(text, 0, 4);
  // The length test must stand before text[4] is read; the later fields are guarded the same way.
  if (year < 0 || text.size() < 7 || text[4] != '-') return fail(error, text, form);
  const int month = digits(text, 5, 2);
  if (month < 0) return fail(error, text, form);
  // The upper limit leaves room for the end of the range: 9998-12 ends at 9999-01-01, which still
  // has a four-digit year.
  if (year < 1000 || year > 9998) return fail(error, text, "has a year outside 1000 to 9998");
  if (month < 1 || month > 12) return fail(error, text, "has no such month");
  if (text.size() == 7) {
    const civil_time start = month_start(year, month);
    return bound_range{start, next_month(start)};
  }
  if (text.size() < 10 || text[7] != '-') return fail(error, text, form);
  const int day = digits(text, 8, 2);
  if (day < 0) return fail(error, text, form);
  if (day < 1 || day > days_in(year, month)) return fail(error, text, "has no such day");
  const civil_time start = day_start(year, month, day);
  if (text.size() == 10) return bound_range{start, next_day(start)};
  if (text[10] != ' ' && text[10] != 'T') return fail(error, text, form);
  // Only hh:mm and hh:mm:ss have these lengths, so the positions of the colons, 13 and for the
  // longer form 16, exist when they are tested below.
  if (text.size() != 16 && text.size() != 19) return fail(error, text, form);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = text.size() == 19 ? digits(text, 17, 2) : 0;
  if (hour < 0 || minute < 0 || second < 0 || text[13] != ':' || (text.size() == 19 && text[16] != ':'))
    return fail(error, text, form);
  if (hour > 23 || minute > 59 || second > 59) return fail(error, text, "has no such time of day");
  const civil_time instant{year, month, day, hour, minute, second};
  return bound_range{instant, instant};
}

std::optional<report_period> make_period(const std::optional<std::string>& from, const std::optional<std::string>& to,
                                         const civil_time& now, std::string& error) {
  report_period period;
  const civil_time this_month = month_start(now.year, now.month);
  std::optional<bound_range> start, end;
  if (from && !(start = parse_bound(*from, now, error))) {
    error = "--from " + error;
    return std::nullopt;
  }
  if (to && !(end = parse_bound(*to, now, error))) {
    error = "--to " + error;
    return std::nullopt;
  }
  period.to = end ? end->end : next_month(this_month);
  if (start) {
    period.from = start->start;
  } else if (end) {
    // The end is the first instant not taken, so the month is looked up one second earlier: --to
    // 2024-03 ends at 2024-04-01 00:00:00 and must start at 2024-03-01. Taken from the end itself,
    // the start would be April 1 and the period empty.
    const civil_time last = second_before(period.to);
    period.from = month_start(last.year, last.month);
  } else {
    period.from = this_month;
  }
  // Fields compare in the order they are declared, year first, which is order in time. This also
  // refuses a --from in a later month than the current one when --to is absent.
  if (period.to <= period.from) {
    error = "the period ends before it starts (from " + civil_text(period.from) + " to " + civil_text(period.to) + ")";
    return std::nullopt;
  }
  return period;
}

std::string civil_text(const civil_time& t) {
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

civil_time local_civil(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  // struct tm counts years from 1900 and months from 0, while civil_time holds the calendar's own
  // numbers.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}
