#include "compressor/compaction.h"

#include <cstring>
#include <optional>
#include <string>

#include "compressor/compaction_sql.h"

namespace {

// A run stops at the first failure: the failure has been reported to out
// and the span at work rolled back by the time a step returns false.
class run {
 public:
  run(db_connection& db, const compaction_settings& settings, FILE* out)
      : db_(db), settings_(settings), out_(out) {}

  int go();

 private:
  bool exec(const std::string& sql, db_result* result = nullptr);
  bool count(const std::string& sql, long long& size);
  bool date(const std::string& sql, const char* what, std::string& buf);
  bool quoted(const std::string& text, std::string& out);
  bool span(const std::string& lower);
  void fail_statement(const std::string& sql);
  bool roll_back(const std::string& lower, const std::string& top);

  db_connection& db_;
  const compaction_settings& settings_;
  FILE* out_;
  std::string actual_;         // the actuality date, fixed for the run
  std::string quoted_actual_;
  bool in_transaction_ = false;
};

void run::fail_statement(const std::string& sql) {
  fprintf(out_, "\nQuery failed : %s\nStatement : %s\n", db_.error().c_str(), sql.c_str());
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

bool run::exec(const std::string& sql, db_result* result) {
  db_result r = db_.query(sql);
  if (!r) {
    fail_statement(sql);
    return false;
  }
  if (result != nullptr) *result = std::move(r);
  return true;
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

// One span: lower <= timeto < actuality date, after every younger span has
// left user. Copy, aggregate into the archive, delete: the last two in one
// transaction, so the rows leave user only together with their archive rows.
bool run::span(const std::string& lower) {
  std::string quoted_lower;
  if (!quoted(lower, quoted_lower)) return false;
  if (!exec(sql_copy_span(quoted_actual_, quoted_lower))) return false;
  long long copied = 0;
  if (!count(sql_temp_size(), copied)) return false;
  if (copied == 0) return true;

  std::string top;
  if (!date(sql_top_limit(), "span top", top)) return false;
  std::optional<std::string> table = archive_table_name(top.c_str());
  std::string quoted_top;
  if (!table || !quoted(top, quoted_top)) return false;

  // Read row by row, so a span may hold any number of addresses.
  db_result addresses;
  if (!exec(sql_span_addresses(), &addresses)) return false;
  while (addresses.next_row()) {
    fprintf(out_, "Processing dates : From '%s' To '%s' \r", lower.c_str(), top.c_str());
    fflush(out_);
  }
  addresses = db_result();

  // A create commits whatever is open, so it comes before the transaction.
  if (!exec(sql_create_archive(*table))) return false;
  if (!exec("start transaction")) return false;
  in_transaction_ = true;
  if (!exec(sql_archive_span(*table, quoted_top))) return roll_back(lower, top);
  db_result deleted;
  if (!exec(sql_delete_span(quoted_actual_, quoted_lower), &deleted)) return roll_back(lower, top);
  // Rows that entered the span after the copy would leave user unarchived.
  if (deleted.affected_rows() != static_cast<unsigned long long>(copied)) {
    fprintf(out_, "\nTable \"user\" changed during the span : %lld rows copied, %llu to delete.\n", copied,
            deleted.affected_rows());
    return roll_back(lower, top);
  }
  if (!exec(sql_empty_temp_table())) return roll_back(lower, top);
  if (!exec("commit")) return roll_back(lower, top);
  in_transaction_ = false;
  return true;
}

int run::go() {
  long long size = 0;
  if (!count(sql_user_size(), size)) return 1;
  fprintf(out_, "Main table size is : %lld lines\n", size);

  if (!date(sql_actual_date(settings_.actuality), "actuality date", actual_)) return 1;
  fprintf(out_, "Actuality date : %s\n", actual_.c_str());
  if (!quoted(actual_, quoted_actual_)) return 1;

  if (!count(sql_user_size(), size)) return 1;
  if (size == 0) {
    fprintf(out_, "Table \"user\" has zero length exiting.\nCompacting completed.\n");
    return 0;
  }

  std::string start;
  if (!date(sql_user_start(), "logging start", start)) return 1;
  fprintf(out_, "Logging started from from : %s\n", start.c_str());

  if (!exec(sql_create_temp_table()) || !exec(sql_empty_temp_table())) return 1;

  // The lower bound falls by minter minutes a pass and is checked to fall, so
  // the loop ends once it passes the logging start; the pass that first goes
  // below it still covers the oldest row.
  std::string lower = actual_;
  while (lower >= start) {
    std::string quoted_lower;
    if (!quoted(lower, quoted_lower)) return 1;
    std::string next;
    if (!date(sql_bottom_limit(quoted_lower, settings_.minter), "lower bound", next)) return 1;
    if (next >= lower) {
      fprintf(out_, "\nLower bound does not fall : '%s' after '%s'\n", next.c_str(), lower.c_str());
      return 1;
    }
    lower = next;
    if (!span(lower)) return 1;
  }
  fprintf(out_, "\nDone\nCompacting completed.\n");
  return 0;
}

}  // namespace

int run_compaction(db_connection& db, const compaction_settings& settings, FILE* out) {
  run r(db, settings, out);
  int status = r.go();
  if (status != 0) fprintf(out, "Compacting stopped.\n");
  fflush(out);
  return status;
}
