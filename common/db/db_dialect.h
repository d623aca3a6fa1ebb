// The two billing databases libdbi reaches, a MariaDB or MySQL server
// ("mysql") and an SQLite file ("sqlite3"), and the few texts in which their
// SQL differs, in one table beside the statements that use them (the
// writer's db_statements.h, the compactor's compaction_sql.h): one writer
// and one compactor serve both.
//
// Where they differ: how a writing transaction opens (an SQLite writer takes
// the file's write lock at BEGIN IMMEDIATE, since a deferred transaction
// that reads first and then writes fails busy under WAL without waiting);
// the text of a time in a statement (SQLite keeps 'YYYY-MM-DD hh:mm:ss', which
// its date functions read, where a 14-digit stamp would be stored as a
// number and read as a Julian day); the date arithmetic and rendering of the
// compactor (SQLite's 'now' is UTC: its times ask for 'localtime'); the
// charge of several accounts (a join in MySQL, UPDATE ... FROM in SQLite);
// the archive tables' DDL; and which failures stop a write.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/config/db_driver.h"

struct db_dialect {
  db_driver driver;
  const char* name;         // libdbi's driver name, the value of dbdriver
  const char* schema_file;  // the schema an operator loads
  const char* begin;        // opens a transaction that will write
  // A time of a row as the database keeps it, for snprintf with year,
  // month, day, hour, minute and second.
  const char* time_format;
  // The charge of several accounts: head, the first account and its bytes,
  // each further one, tail. SQLite's sums are a VALUES list: a compound
  // select would be bounded at 500 accounts.
  const char* charge_head;
  const char* charge_first;
  const char* charge_next;
  const char* charge_tail;
  // The compactor's dates. "{}" is filled in order (fill below).
  const char* date14;          // the date expression {} as 14 digits YYYYMMDDhhmmss
  const char* hours_ago;       // now less {} hours, local time: an argument of date14
  const char* hours_before;    // the date literal {} less {} hours: an argument of date14
  const char* minutes_before;  // the date literal {} less {} minutes: an argument of date14
  const char* archive_table;   // creates the archive table {}
  // The report's: the day 'YYYY-MM-DD' and the hour 'YYYY-MM-DD hh:00' of
  // the time column {}, and the value {} as text, read back as text from
  // either driver: a sum is a DECIMAL on MariaDB, and libdbi's SQLite
  // driver guesses an expression's type from its text, taking a sum (even
  // one inside cast(... as text)) for a double, which holds no 64-bit
  // count exactly; an expression that starts with the column and appends
  // '' it takes for text.
  const char* day_of;
  const char* hour_of;
  const char* as_text;
  // MariaDB-only steps (information_schema widths and engines, Galera's
  // wsrep_* variables, several servers): skipped elsewhere.
  bool server;
  const char* insert_ignore;  // an insert that leaves a row with the same key as it is
  // Opens a transaction that only reads, every statement of it on the same
  // snapshot of the database.
  const char* begin_read;
};

const db_dialect& dialect_of(db_driver driver);

// text with each "{}" replaced by the next of values.
std::string fill(const char* text, std::initializer_list<std::string_view> values);

// A 14-digit date YYYYMMDDhhmmss as the dialect's date literal, unquoted:
// the same for MySQL, which reads it as a time, 'YYYY-MM-DD hh:mm:ss' for
// SQLite. Empty unless date14 is 14 digits.
std::string date_literal(const db_dialect& dialect, const std::string& date14);

// A time as the dialect keeps it (time_format of the local time).
constexpr size_t DB_TIME_SIZE = 24;
void format_db_time(const db_dialect& dialect, time_t t, char* out);

// What the database's answer to a failed statement of a write means.
enum class db_failure {
  refused,   // this batch's data: smaller batches may pass
  conflict,  // lost against another transaction and rolled back whole: try again
  stop,      // the database cannot take writes now (gone, locked past the busy
             // time-out, read-only, full): the rest waits in the spool
};
db_failure classify_failure(const db_dialect& dialect, int code);

// SQLite's answer when the lock stayed taken past the busy time-out.
constexpr int SQLITE_BUSY_CODE = 5;
