#include "compressor/compaction.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "compressor/compaction_sql.h"

namespace {

// A run stops at the first failure: the failure has been reported to out
// and the span at work rolled back by the time a step returns false.
class run {
 public:
  run(db_connection& db, const compaction_settings& settings, FILE* out, const span_hook& hook)
      : db_(db), settings_(settings), out_(out), hook_(hook) {}

  int go();
  compaction_summary summary() const;

 private:
  bool exec(const std::string& sql, db_result* result = nullptr);
  bool count(const std::string& sql, long long& size);
  bool date(const std::string& sql, const char* what, std::string& buf);
  bool quoted(const std::string& text, std::string& out);
  bool span(const std::string& lower, const std::string& upper);
  bool roll_back(const std::string& lower, const std::string& top);

  db_connection& db_;
  const compaction_settings& settings_;
  FILE* out_;
  const span_hook& hook_;
  std::set<std::string> created_;  // archive tables this run has created or found
  bool in_transaction_ = false;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  long long rows_read_ = 0;
  unsigned long long rows_archived_ = 0;
  long long spans_ = 0;
  std::set<std::string> written_;  // archive tables that received rows
};

bool run::exec(const std::string& sql, db_result* result) {
  db_result r = db_.query(sql);
  if (!r) {
    fprintf(out_, "\nQuery failed : %s\nStatement : %s\n", db_.error().c_str(), sql.c_str());
    return false;
  }
  if (result != nullptr) *result = std::move(r);
  return true;
}

// Always false, the verdict of the span.
bool run::roll_back(const std::string& lower, const std::string& top) {
  if (!in_transaction_) return false;
  in_transaction_ = false;
  db_.query("rollback");
  fprintf(out_, "Span from '%s' to '%s' rolled back, its rows stay in table \"user\".\n", lower.c_str(),
          top.c_str());
  return false;
}

bool run::count(const std::string& sql, long long& size) {
  db_result r;
  if (!exec(sql, &r)) return false;
  size = r.next_row() ? r.number("size") : 0;
  return true;
}

// A date the run goes on with must be 14 digits: it is compared as text and
// it names the archive table.
bool run::date(const std::string& sql, const char* what, std::string& buf) {
  db_result r;
  if (!exec(sql, &r)) return false;
  const char* value = r.next_row() ? r.text("date") : nullptr;
  if (!is_date14(value)) {
    fprintf(out_, "\nNo valid %s from the database : '%s'\n", what, value != nullptr ? value : "NULL");
    return false;
  }
  buf = value;
  return true;
}

bool run::quoted(const std::string& text, std::string& out) {
  std::optional<std::string> q = db_.quote(text);
  if (!q) {
    fprintf(out_, "\nCan't quote '%s' : %s\n", text.c_str(), db_.error().c_str());
    return false;
  }
  out = *q;
  return true;
}

// One span: lower <= timeto < upper. The archive rows are written from user
// and the span's rows deleted in one transaction, so the rows leave user
// only together with their archive rows, and no value passes through here.
bool run::span(const std::string& lower, const std::string& upper) {
  span_bounds bounds;
  if (!quoted(lower, bounds.quoted_lower) || !quoted(upper, bounds.quoted_upper)) return false;

  db_result summary;
  if (!exec(sql_span_summary(bounds), &summary)) return false;
  const long long rows = summary.next_row() ? summary.number("size") : 0;
  if (rows == 0) return true;
  const long long addresses = summary.number("addresses");
  std::string top;
  if (const char* text = summary.text("date"); is_date14(text)) {
    top = text;
  } else {
    fprintf(out_, "\nNo valid span top from the database : '%s'\n", text != nullptr ? text : "NULL");
    return false;
  }
  summary = db_result();
  const std::string table = *archive_table_name(top.c_str());
  std::string quoted_top;
  if (!quoted(top, quoted_top)) return false;

  // Every address of the span has its line; the lines are alike, so the
  // count of addresses is all that is needed of them.
  for (long long i = 0; i < addresses; ++i)
    fprintf(out_, "Processing dates : From '%s' To '%s' \r", lower.c_str(), top.c_str());
  fflush(out_);

  // A create commits whatever is open, so it comes before the transaction;
  // a table made once in this run is not asked for again.
  if (created_.count(table) == 0) {
    if (!exec(sql_create_archive(table))) return false;
    created_.insert(table);
  }
  if (hook_) hook_(lower, upper);
  if (!exec("start transaction")) return false;
  in_transaction_ = true;
  db_result archived;
  if (!exec(sql_archive_span(table, quoted_top, bounds), &archived)) return roll_back(lower, top);
  db_result deleted;
  if (!exec(sql_delete_span(bounds), &deleted)) return roll_back(lower, top);
  // A row that entered or left the span since it was counted may have missed
  // its archive row, and the span top may be another: this span waits for
  // the next run.
  if (deleted.affected_rows() != static_cast<unsigned long long>(rows)) {
    fprintf(out_, "\nTable \"user\" changed during the span : %lld rows counted, %llu to delete.\n", rows,
            deleted.affected_rows());
    return roll_back(lower, top);
  }
  if (!exec("commit")) return roll_back(lower, top);
  in_transaction_ = false;
  rows_read_ += rows;
  rows_archived_ += archived.affected_rows();
  ++spans_;
  written_.insert(table);
  return true;
}

compaction_summary run::summary() const {
  compaction_summary s;
  s.rows_read = rows_read_;
  s.rows_archived = rows_archived_;
  s.spans = spans_;
  s.tables = written_.size();
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return s;
}

int run::go() {
  long long size = 0;
  if (!count(sql_user_size(), size)) return 1;
  fprintf(out_, "Main table size is : %lld lines\n", size);

  std::string actual;  // the actuality date, fixed for the run
  if (!date(sql_actual_date(settings_.actuality), "actuality date", actual)) return 1;
  fprintf(out_, "Actuality date : %s\n", actual.c_str());

  if (!count(sql_user_size(), size)) return 1;
  if (size == 0) {
    fprintf(out_, "Table \"user\" has zero length exiting.\nCompacting completed.\n");
    return 0;
  }

  std::string start;
  if (!date(sql_user_start(), "logging start", start)) return 1;
  fprintf(out_, "Logging started from from : %s\n", start.c_str());

  // Spans are cut at minter steps back from the actuality date; the loop
  // ends once the lower bound has passed the logging start, and the pass
  // that first goes below it still covers the oldest row. The lower bound is
  // checked to fall, so the loop ends for any answer of the server. A pass
  // ends where the one before it began: the younger rows have left user by
  // then, and an index range that stops there does not walk over the rows
  // just deleted, again on every older pass.
  std::string lower = actual;
  while (lower >= start) {
    std::string quoted_lower;
    if (!quoted(lower, quoted_lower)) return 1;
    std::string next;
    if (!date(sql_bottom_limit(quoted_lower, settings_.minter), "lower bound", next)) return 1;
    if (next >= lower) {
      fprintf(out_, "\nLower bound does not fall : '%s' after '%s'\n", next.c_str(), lower.c_str());
      return 1;
    }
    if (!span(next, lower)) return 1;
    lower = next;
  }
  fprintf(out_, "\nDone\nCompacting completed.\n");
  return 0;
}

}  // namespace

int run_compaction(db_connection& db, const compaction_settings& settings, FILE* out,
                   const span_hook& before_transaction, compaction_summary* summary) {
  run r(db, settings, out, before_transaction);
  int status = r.go();
  if (status != 0) fprintf(out, "Compacting stopped.\n");
  if (summary != nullptr) *summary = r.summary();
  fflush(out);
  return status;
}

std::string summary_line(const compaction_summary& s) {
  char line[256];
  snprintf(line, sizeof line, "Rows read : %lld, rows archived : %llu, spans : %lld, tables : %zu, seconds : %.1f\n",
           s.rows_read, s.rows_archived, s.spans, s.tables, s.seconds);
  return line;
}
