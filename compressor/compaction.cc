#include "compressor/compaction.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compressor/compaction_sql.h"

namespace {

// The answer to a transaction that lost against another one and was rolled
// back whole: a deadlock, or on a Galera node a certification failure (a
// compactor on another node archived the span first).
constexpr int ER_LOCK_DEADLOCK = 1213;
// Times a span that lost such a conflict is counted and tried again.
constexpr int CONFLICT_RETRIES = 5;
// What one row may cost of a write set at most: a row of user (about 120
// bytes of values) or of an archive, with its key and the event around it.
constexpr long long WRITE_SET_ROW_BYTES = 1024;

enum class span_verdict { done, failed, conflict };

// A run stops at the first failure: the failure has been reported to out
// and the span at work rolled back by the time a step returns false.
class run {
 public:
  run(db_connection& db, const compaction_settings& settings, FILE* out, const span_hook& hook)
      : db_(db), settings_(settings), dialect_(dialect_of(settings.driver)), out_(out), hook_(hook) {}

  int go();
  compaction_summary summary() const;

 private:
  bool exec(const std::string& sql, db_result* result = nullptr);
  bool count(const std::string& sql, long long& size);
  bool date(const std::string& sql, const char* what, std::string& buf);
  bool quoted(const std::string& text, std::string& out);
  // A 14-digit date as the dialect's literal, quoted.
  bool quoted_date(const std::string& date14, std::string& out) { return quoted(date_literal(dialect_, date14), out); }
  bool span(const std::string& lower, const std::string& upper);
  span_verdict try_span(const std::string& lower, const std::string& upper);
  span_verdict piece(const std::string& table, const std::string& quoted_top, const span_bounds& bounds,
                     long long rows, const std::string& lower, const std::string& top);
  span_verdict cut(const std::string& table, const std::string& quoted_top, const span_bounds& bounds,
                   const std::string& lower, const std::string& top);
  bool read_write_set_limits();
  span_verdict failed_or_conflict() const {
    return dialect_.server && last_error_ == ER_LOCK_DEADLOCK ? span_verdict::conflict : span_verdict::failed;
  }
  bool roll_back(const std::string& lower, const std::string& top);

  db_connection& db_;
  const compaction_settings& settings_;
  const db_dialect& dialect_;
  FILE* out_;
  const span_hook& hook_;
  std::set<std::string> created_;  // archive tables this run has created or found
  bool in_transaction_ = false;
  int last_error_ = 0;  // the server's number of the last failed statement
  // Rows of user one transaction may take out on this server: every row
  // deleted and every archive row written goes into a Galera node's write
  // set, which the cluster bounds; no bound on a plain server.
  long long rows_per_transaction_ = std::numeric_limits<long long>::max();
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  long long rows_read_ = 0;
  unsigned long long rows_archived_ = 0;
  long long spans_ = 0;
  std::set<std::string> written_;  // archive tables that received rows
};

bool run::exec(const std::string& sql, db_result* result) {
  db_result r = db_.query(sql);
  if (!r) {
    const char* message = nullptr;
    last_error_ = db_.error_number(&message);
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

// The cluster's limits of one transaction's write set (wsrep_max_ws_rows,
// wsrep_max_ws_size; 0 or missing is no limit), on a Galera node only.
bool run::read_write_set_limits() {
  if (!dialect_.server || !check_server(db_).galera) return true;
  long long rows = 0, bytes = 0;
  for (auto [name, value] : {std::pair{"wsrep_max_ws_rows", &rows}, std::pair{"wsrep_max_ws_size", &bytes}}) {
    db_result r;
    if (!exec(std::string("show global variables like '") + name + "'", &r)) return false;
    const char* text = r.next_row() ? r.text("Value") : nullptr;
    *value = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
  }
  // A piece of n rows of user writes n deletions and at most n archive rows.
  if (rows > 0) rows_per_transaction_ = std::min(rows_per_transaction_, rows / 2);
  if (bytes > 0) rows_per_transaction_ = std::min(rows_per_transaction_, bytes / WRITE_SET_ROW_BYTES / 2);
  rows_per_transaction_ = std::max(1LL, rows_per_transaction_);
  if (rows > 0 || bytes > 0)
    fprintf(out_, "Cluster node : at most %lld rows of \"user\" a transaction\n", rows_per_transaction_);
  return true;
}

// One span: lower <= timeto < upper. A span that lost against another
// transaction (another compactor took it first, on this node or another
// one) was rolled back whole: it is counted again and, once its rows have
// gone, found empty.
bool run::span(const std::string& lower, const std::string& upper) {
  for (int attempt = 0;; ++attempt) {
    span_verdict v = try_span(lower, upper);
    if (v == span_verdict::done) return true;
    if (v == span_verdict::failed || attempt == CONFLICT_RETRIES) return false;
    fprintf(out_, "Span from '%s' to '%s' met another transaction, counted again (%d).\n", lower.c_str(),
            upper.c_str(), attempt + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
}

// The archive rows are written from user and the span's rows deleted in one
// transaction, so the rows leave user only together with their archive rows,
// and no value passes through here.
span_verdict run::try_span(const std::string& lower, const std::string& upper) {
  span_bounds bounds;
  if (!quoted_date(lower, bounds.quoted_lower) || !quoted_date(upper, bounds.quoted_upper))
    return span_verdict::failed;

  db_result summary;
  if (!exec(sql_span_summary(bounds, dialect_), &summary)) return failed_or_conflict();
  const long long rows = summary.next_row() ? summary.number("size") : 0;
  if (rows == 0) return span_verdict::done;
  const long long addresses = summary.number("addresses");
  std::string top;
  if (const char* text = summary.text("date"); is_date14(text)) {
    top = text;
  } else {
    fprintf(out_, "\nNo valid span top from the database : '%s'\n", text != nullptr ? text : "NULL");
    return span_verdict::failed;
  }
  summary = db_result();
  const std::string table = *archive_table_name(top.c_str());
  std::string quoted_top;
  if (!quoted_date(top, quoted_top)) return span_verdict::failed;

  // Every address of the span has its line; the lines are alike, so the
  // count of addresses is all that is needed of them.
  for (long long i = 0; i < addresses; ++i)
    fprintf(out_, "Processing dates : From '%s' To '%s' \r", lower.c_str(), top.c_str());
  fflush(out_);

  // A create commits whatever is open, so it comes before the transaction;
  // a table made once in this run is not asked for again.
  if (created_.count(table) == 0) {
    if (!exec(sql_create_archive(table, dialect_))) return failed_or_conflict();
    created_.insert(table);
  }
  if (hook_) hook_(lower, upper);
  const span_verdict v = rows <= rows_per_transaction_ ? piece(table, quoted_top, bounds, rows, lower, top)
                                                       : cut(table, quoted_top, bounds, lower, top);
  if (v == span_verdict::done) ++spans_;
  return v;
}

// The rows of the span (or of a range of its addresses) into the archive
// and out of user, in one transaction.
span_verdict run::piece(const std::string& table, const std::string& quoted_top, const span_bounds& bounds,
                        long long rows, const std::string& lower, const std::string& top) {
  // On SQLite the file's write lock, taken at once: a compactor that cannot
  // have it within the busy time-out leaves the span for the next run.
  if (!exec(dialect_.begin)) return failed_or_conflict();
  in_transaction_ = true;
  auto back = [&] {
    span_verdict v = failed_or_conflict();
    roll_back(lower, top);
    return v;
  };
  db_result archived;
  if (!exec(sql_archive_span(table, quoted_top, bounds), &archived)) return back();
  db_result deleted;
  if (!exec(sql_delete_span(bounds), &deleted)) return back();
  // A row that entered or left the span since it was counted may have missed
  // its archive row, and the span top may be another: this span waits for
  // the next run.
  if (deleted.affected_rows() != static_cast<unsigned long long>(rows)) {
    fprintf(out_, "\nTable \"user\" changed during the span : %lld rows counted, %llu to delete.\n", rows,
            deleted.affected_rows());
    last_error_ = 0;
    return back();
  }
  if (!exec("commit")) return back();
  in_transaction_ = false;
  rows_read_ += rows;
  rows_archived_ += archived.affected_rows();
  written_.insert(table);
  return span_verdict::done;
}

// A span too large for one transaction of the cluster goes in pieces of
// whole addresses: each piece's archive rows are those the whole span
// would have had for its addresses (the same span top), and its rows leave
// user in the piece's own transaction. A failure leaves the pieces not yet
// done in user, for the next run.
span_verdict run::cut(const std::string& table, const std::string& quoted_top, const span_bounds& bounds,
                      const std::string& lower, const std::string& top) {
  struct address_rows {
    std::optional<std::string> quoted_ip;  // none for rows without an address
    long long rows;
  };
  std::vector<address_rows> list;
  {
    db_result r;
    if (!exec(sql_span_addresses(bounds), &r)) return failed_or_conflict();
    while (r.next_row()) {
      address_rows a{std::nullopt, r.number("size")};
      if (!r.is_null("ip")) {
        std::string q;
        if (!quoted(r.text("ip"), q)) return span_verdict::failed;
        a.quoted_ip = q;
      }
      if (a.rows > rows_per_transaction_) {
        fprintf(out_, "\nAddress %s has %lld rows in the span, more than one transaction of this cluster may "
                      "take (wsrep_max_ws_rows, wsrep_max_ws_size).\n",
                a.quoted_ip ? a.quoted_ip->c_str() : "NULL", a.rows);
        return span_verdict::failed;
      }
      list.push_back(std::move(a));
    }
  }
  size_t at = 0;
  int pieces = 0;
  while (at < list.size()) {
    span_bounds part = bounds;
    long long rows = list[at].rows;
    size_t end = at + 1;
    if (!list[at].quoted_ip) {
      part.addresses = sql_address_range("", "");
    } else {
      while (end < list.size() && rows + list[end].rows <= rows_per_transaction_) rows += list[end++].rows;
      part.addresses = sql_address_range(*list[at].quoted_ip, end < list.size() ? *list[end].quoted_ip : "");
    }
    span_verdict v = piece(table, quoted_top, part, rows, lower, top);
    if (v != span_verdict::done) return v;
    ++pieces;
    at = end;
  }
  fprintf(out_, "Span from '%s' to '%s' archived in %d transactions.\n", lower.c_str(), top.c_str(), pieces);
  return span_verdict::done;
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
  if (!read_write_set_limits()) return 1;

  std::string actual;  // the actuality date, fixed for the run
  std::string quoted_now;
  if (!settings_.now.empty() && !quoted_date(settings_.now, quoted_now)) return 1;
  if (!date(sql_actual_date(settings_.actuality, dialect_, quoted_now), "actuality date", actual)) return 1;
  fprintf(out_, "Actuality date : %s\n", actual.c_str());

  if (!count(sql_user_size(), size)) return 1;
  if (size == 0) {
    fprintf(out_, "Table \"user\" has zero length exiting.\nCompacting completed.\n");
    return 0;
  }

  std::string start;
  if (!date(sql_user_start(dialect_), "logging start", start)) return 1;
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
    if (!quoted_date(lower, quoted_lower)) return 1;
    std::string next;
    if (!date(sql_bottom_limit(quoted_lower, settings_.minter, dialect_), "lower bound", next)) return 1;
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
