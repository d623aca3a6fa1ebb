/*
 * Stores traffic records in MySQL through libdbi, sending a record's row, its charge and its
 * progress entry in one transaction. do_write_list_db opens a session, loads the staff networks
 * and calls store, which leaves out the records writer_progress already names and shares the rest
 * among one or more connections. On each connection a batch_writer runs one transaction per batch
 * and halves a refused batch to isolate the records at fault. The staff list must be read before
 * store, which builds the index shared by the workers from it. Each worker fills its own result,
 * and these are merged after the threads are joined.
 */
#include "common/db_writer.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "common/debug_log.h"
#include "common/fault_point.h"
#include "common/progress_table.h"
#include "common/number_text.h"
#include "common/record_fields.h"
#include "common/record_line.h"

namespace {

// Client errors (2000 and up: the server gone, the connection lost) and the
// server's own shutdown and kill answers: the statement never reached a
// verdict, so trying smaller batches on this connection is pointless.
// The server's answers to a statement on a table that is not there, and on
// one the account has no right to (which it gives for a missing table too
// when the account has no right to it at all).
constexpr int ER_TABLEACCESS_DENIED = 1142;
constexpr int ER_NO_SUCH_TABLE = 1146;

// Decides in try_batch between giving up and splitting: true ends the work on this connection,
// false lets store_range try halves. Codes of 0 and below count as lost too, so a failure without
// a usable error number is not retried in pieces.
bool connection_lost(int code) {
  return code <= 0 || (code >= 2000 && code < 3000) || code == 1053 || code == 1152 || code == 1927 ||
         code == 4031;
}

// Lets append_user_row quote through a live connection. It only refers to the session, which must
// outlive it; each batch_writer has its own, so no thread quotes on another's connection.
class driver_quoter final : public sql_quoter {
 public:
  explicit driver_quoter(db_session& session) : session_(session) {}
  bool quote(std::string& out, const char* text) override { return session_.quote(out, text); }

 private:
  db_session& session_;
};

// A text from the database, made safe for a log line.
std::string printable(const char* text) {
  if (text == nullptr) return "NULL";
  std::string out;
  for (const char* p = text; *p != '\0' && out.size() < 40; ++p)
    out.push_back(static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7f ? '?' : *p);
  // Measured on the whole text: 40 characters are shown as they are, 41 as the first 40 and the
  // dots.
  if (strlen(text) > 40) out += "...";
  return out;
}

}  // namespace

bool parse_staff_net(const char* net_mask, long long vg_id, staffnetwork& out) {
  if (net_mask == nullptr || strlen(net_mask) > 18) return false;
  if (vg_id < 0 || vg_id > 4294967295LL) return false;
  const char* slash = strchr(net_mask, '/');
  if (slash == nullptr) return false;
  char address[19];
  size_t len = static_cast<size_t>(slash - net_mask);
  memcpy(address, net_mask, len);
  address[len] = '\0';
  struct in_addr a {};
  if (inet_aton(address, &a) == 0) return false;
  const char* digits = slash + 1;
  char* end = nullptr;
  errno = 0;
  // Base 0 makes strtol read "/0x18" as 24 and "/010" as 8. The test below for end == digits
  // catches a slash with no number after it.
  long bits = strtol(digits, &end, 0);
  if (end == digits || errno != 0) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || bits < 0 || bits > 32) return false;
  out.netnumber = a.s_addr;
  out.netmask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
  out.vg_id = static_cast<uint32_t>(vg_id);
  return true;
}

uint32_t get_vg_id(uint32_t ipnum, const std::vector<staffnetwork>& netstaff) {
  for (const staffnetwork& n : netstaff)
    if ((ipnum & n.netmask) == n.netnumber) return n.vg_id;
  return 0;
}

// Rows with the same netmask share one table, so the cost of a lookup grows with the number of
// distinct masks and not with the number of rows.
staff_index::staff_index(const std::vector<staffnetwork>& netstaff) {
  for (size_t place = 0; place < netstaff.size(); ++place) {
    const staffnetwork& n = netstaff[place];
    // Host bits set: (ip & mask) can never equal it.
    if ((n.netnumber & ~n.netmask) != 0) continue;
    auto it = std::find_if(masks_.begin(), masks_.end(), [&](const mask_entries& m) { return m.netmask == n.netmask; });
    if (it == masks_.end()) {
      masks_.push_back({n.netmask, {}});
      it = masks_.end() - 1;
    }
    it->first.emplace(n.netnumber, std::make_pair(place, n.vg_id));  // keeps the first
  }
}

uint32_t staff_index::lookup(uint32_t ipnum) const {
  size_t best = SIZE_MAX;
  uint32_t vg_id = 0;
  for (const mask_entries& m : masks_) {
    auto it = m.first.find(ipnum & m.netmask);
    // The smallest place wins over all masks. best starts at SIZE_MAX, so the first hit is always
    // taken, and with no hit the account stays 0.
    if (it != m.first.end() && it->second.first < best) {
      best = it->second.first;
      vg_id = it->second.second;
    }
  }
  return vg_id;
}

uint32_t record_account(const ipdata& record, const config& conf, const staff_index& staff) {
  // When both ends lie in segment networks the source is charged; when neither does, the
  // destination is.
  return staff.lookup(onnetlist(record.src, conf.segment) ? record.src : record.dst);
}

bool append_user_row(std::string& out, const ipdata& record, const config& conf, uint32_t account,
                     time_t timeto, sql_quoter& quoter) {
  const int off = conf.disabled;
  // The same test as in record_account, so the address in the local column is the one whose
  // account is charged.
  const bool source_local = onnetlist(record.src, conf.segment) != 0;
  const uint32_t local = source_local ? record.src : record.dst;
  const uint32_t remote = source_local ? record.dst : record.src;
  const record_field local_field = source_local ? FIELD_SRC : FIELD_DST;
  const record_field remote_field = source_local ? FIELD_DST : FIELD_SRC;
  const record_field local_port_field = source_local ? FIELD_SRCPORT : FIELD_DSTPORT;
  const record_field remote_port_field = source_local ? FIELD_DSTPORT : FIELD_SRCPORT;
  char stamp[TIMESTAMP_SIZE];
  char quad[ADDRESS_TEXT_SIZE];

  out.push_back('(');
  // What is hidden follows the direction of the record: with FIELD_SRC disabled, the local column
  // is NULL for a record with a local source, and the remote column is NULL for the others.
  if (field_shown(off, local_field)) {
    address_text(local, quad);
    if (!quoter.quote(out, quad)) return false;
  } else {
    out += "NULL";
  }
  out += ", ";
  if (field_shown(off, FIELD_BYTES)) append_number(out, record.bytes); else out += "NULL";
  out += ", ";
  if (field_shown(off, FIELD_BYTESOUT)) append_number(out, record.bytesout); else out += "NULL";
  out += ", ";
  format_timestamp(record.when, stamp);
  if (!quoter.quote(out, stamp)) return false;
  out += ", ";
  format_timestamp(timeto, stamp);
  if (!quoter.quote(out, stamp)) return false;
  out += ", ";
  if (field_shown(off, FIELD_PROTO)) append_number(out, unsigned{record.proto}); else out += "NULL";
  out += ", ";
  if (field_shown(off, FIELD_LABEL)) {
    char label[SEGMENT_LABEL_SIZE];
    record_label(record, conf.segment, label);
    if (!quoter.quote(out, label)) return false;
  } else {
    out += "NULL";
  }
  out += ", ";
  if (field_shown(off, remote_field)) {
    address_text(remote, quad);
    if (!quoter.quote(out, quad)) return false;
  } else {
    out += "NULL";
  }
  out += field_shown(off, local_port_field) ? ", 0" : ", NULL";
  out += field_shown(off, remote_port_field) ? ", 0, " : ", NULL, ";
  append_number(out, account);
  out.push_back(')');
  return true;
}

std::string charge_statement(const std::vector<std::pair<uint32_t, uint64_t>>& charges) {
  std::string s;
  if (charges.size() == 1) {
    s = "update vgroups set c_limit=c_limit-";
    append_number(s, charges[0].second);
    // Assigning pay_time to itself keeps its value: MySQL does not apply an automatic update of a
    // timestamp column that the statement sets explicitly.
    s += ",pay_time=pay_time where vg_id=";
    append_number(s, charges[0].first);
    return s;
  }
  // One update for the whole batch: the server joins the accounts' sums
  // by the primary key instead of walking a case per row.
  s.reserve(96 + charges.size() * 32);
  s = "update vgroups v join (";
  for (size_t i = 0; i < charges.size(); ++i) {
    s += i == 0 ? "select " : " union all select ";
    append_number(s, charges[i].first);
    s += i == 0 ? " as vg_id, " : ", ";
    append_number(s, charges[i].second);
    if (i == 0) s += " as bytes";
  }
  s += ") c on v.vg_id=c.vg_id set v.c_limit=v.c_limit-c.bytes,v.pay_time=v.pay_time";
  return s;
}

namespace {

// A new "mysql" connection on the instance, connected with the
// configuration's values; null with the reason when that fails.
dbi_conn connect_on(dbi_inst inst, const config& conf, std::string& reason) {
  dbi_conn conn = dbi_conn_new_r("mysql", inst);
  if (conn == nullptr) {
    reason = "no mysql driver";
    return nullptr;
  }
  // Checked on its own because the loop below passes over empty values, and the connection would
  // then be opened with no database selected.
  if (conf.mysqldatabase.empty()) {
    reason = "no database named in the configuration";
    dbi_conn_close(conn);
    return nullptr;
  }
  const std::pair<const char*, const std::string*> options[] = {
      {"host", &conf.serveraddress},
      {"username", &conf.mysqluser},
      {"password", &conf.mysqlpassword},
      {"dbname", &conf.mysqldatabase},
  };
  for (const auto& [name, value] : options) {
    // An empty setting is not passed on, which leaves the choice to the driver.
    if (!value->empty() && dbi_conn_set_option(conn, name, value->c_str()) != 0) {
      reason = "option refused";
      dbi_conn_close(conn);
      return nullptr;
    }
  }
  if (dbi_conn_connect(conn) < 0) {
    const char* message = nullptr;
    dbi_conn_error(conn, &message);
    // The message belongs to libdbi, so it is copied before the connection is closed.
    reason = message != nullptr ? message : "unknown";
    dbi_conn_close(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace

// Sets status on every path. A null return leaves nothing open: the instance is shut down here,
// and connect_on has already closed its connection.
std::unique_ptr<db_session> db_session::open(const config& conf, db_status& status) {
  dbi_inst inst = nullptr;
  int drivers = dbi_initialize_r(nullptr, &inst);
  // The result is the number of drivers loaded. With 0 drivers an instance may still exist, hence
  // the shutdown below.
  if (drivers <= 0) {
    sys_log(LOG_INFO, "Lib Dbi interface initialization failed. Errno : %d\n", drivers);
    if (inst != nullptr) dbi_shutdown_r(inst);
    status = db_status::init_failed;
    return nullptr;
  }
  std::string reason;
  dbi_conn conn = connect_on(inst, conf, reason);
  if (conn == nullptr) {
    sys_log(LOG_INFO, "Connection to database failed.\nCheck connection parameters in /etc/billing.conf");
    sys_log(LOG_ERR, "database connection: %s\n", reason.c_str());
    dbi_shutdown_r(inst);
    status = db_status::connect_failed;
    return nullptr;
  }
  status = db_status::ok;
  return std::unique_ptr<db_session>(new db_session(inst, conn, true));
}

// Opens a further connection on the same libdbi instance without owning it, so a sibling must be
// destroyed before the session it came from. Its staff list stays empty; the workers use the index
// built from the first session's list. Failure is only logged for debugging, because store carries
// on with fewer connections.
std::unique_ptr<db_session> db_session::sibling(const config& conf) {
  std::string reason;
  dbi_conn conn = connect_on(inst_, conf, reason);
  if (conn == nullptr) {
    DBG(DBG_ERROR, "no further database connection: %s\n", reason.c_str());
    return nullptr;
  }
  return std::unique_ptr<db_session>(new db_session(inst_, conn, false));
}

db_session::~db_session() {
  // The connection goes first, as it lives on the instance that is shut down next.
  dbi_conn_close(conn_);
  if (owns_inst_) dbi_shutdown_r(inst_);
}

// For statements whose rows nobody reads: the result is freed at once. error and code are written
// only on failure, so a caller's earlier values survive a success.
bool db_session::execute(const std::string& statement, std::string* error, int* code) {
  dbi_result result = dbi_conn_query(conn_, statement.c_str());
  if (result != nullptr) {
    dbi_result_free(result);
    return true;
  }
  const char* message = nullptr;
  int number = dbi_conn_error(conn_, &message);
  if (error != nullptr) *error = message != nullptr ? message : "unknown error";
  if (code != nullptr) *code = number;
  DBG(DBG_ERROR, "statement failed (%d): %s\n", number, message != nullptr ? message : "");
  return false;
}

bool db_session::quote(std::string& out, const char* text) {
  char* quoted = nullptr;
  size_t len = dbi_conn_quote_string_copy(conn_, text, &quoted);
  // Even an empty text comes back as two quote characters, so a length of 0 can only mean failure.
  // The copy is allocated by the driver and is freed here on both paths.
  if (len == 0 || quoted == nullptr) {
    free(quoted);
    return false;
  }
  out.append(quoted, len);
  free(quoted);
  return true;
}

bool db_session::read_staff(std::string* error) {
  // Cleared first, so a failed read leaves an empty list and not the rows of an earlier one.
  staff_.clear();
  dbi_result result = dbi_conn_query(conn_, "select * from staff");
  if (result == nullptr) {
    const char* message = nullptr;
    dbi_conn_error(conn_, &message);
    if (error != nullptr) *error = message != nullptr ? message : "unknown error";
    return false;
  }
  while (dbi_result_next_row(result) != 0) {
    const char* net_mask = nullptr;
    // A NULL or a column of another type leaves net_mask null, which parse_staff_net refuses, so
    // such a row is skipped like a malformed one.
    if (dbi_result_field_is_null(result, "net_mask") == 0 &&
        dbi_result_get_field_type(result, "net_mask") == DBI_TYPE_STRING)
      net_mask = dbi_result_get_string(result, "net_mask");
    // A NULL account becomes -1, which is outside the range parse_staff_net accepts. Without this
    // the row could pass for account 0.
    long long vg_id = dbi_result_field_is_null(result, "vg_id") == 0 ? dbi_result_get_as_longlong(result, "vg_id") : -1;
    staffnetwork n;
    if (parse_staff_net(net_mask, vg_id, n)) {
      // Rows returned as A, B, C end up as C, B, A after the reversal below, so where networks
      // overlap the row returned last decides the account.
      staff_.push_back(n);
    } else {
      // A bad row does not fail the read. Addresses that no other row covers are then charged to
      // account 0.
      sys_log(LOG_WARNING, "staff entry %s of vg_id %lld is not a network a.b.c.d/n, skipped\n",
              printable(net_mask).c_str(), vg_id);
    }
  }
  dbi_result_free(result);
  // Each row goes in front of the list: the last one returned comes first.
  std::reverse(staff_.begin(), staff_.end());
  return true;
}

namespace {

// What store_range does next: committed records the places, refused splits the batch, and stop
// ends the work on this connection with the remaining records unstored.
enum class batch_verdict { committed, refused, stop };

// What one connection did with its share of the records.
struct worker_result {
  std::vector<size_t> committed;  // places of the records it committed
  bool failed = false;
  std::string error;              // the first failure
};

// The batches of one connection, their transactions, and the search for
// refused records. Logs nothing: several of these run at once.
class batch_writer {
 public:
  // Keeps references to everything it is given, the result included, so all of it must outlive the
  // writer; store holds these objects until the threads are joined.
  batch_writer(db_session& session, const std::vector<pending_record>& records, const config& conf,
               const db_write_options& options, const staff_index& index, worker_result& result)
      : session_(session), records_(records), conf_(conf), options_(options), index_(index),
        result_(result), quoter_(session), clock_(clock_or_system(options.clock)) {}

  // Cuts the share into batches: 2500 places with a limit of 1000 give 1000, 1000 and 500. A false
  // from store_range leaves all later batches untried.
  void store_all(const size_t* places, size_t count) {
    const size_t limit = std::max<size_t>(1, options_.batch_records);
    for (size_t at = 0; at < count; at += limit)
      if (!store_range(places + at, std::min(limit, count - at))) return;
  }

 private:
  // Stores the records at these places as one transaction, or, when the
  // server refuses it, in halves down to single records.
  bool store_range(const size_t* first, size_t count) {
    // With 8 records of which one is always refused, the batches tried are 8, then 4 and 4, then 2
    // and 2, then 1 and 1. Seven transactions store seven records and single out the eighth.
    batch_verdict v = try_batch(first, count);
    if (v == batch_verdict::committed) {
      result_.committed.insert(result_.committed.end(), first, first + count);
      return true;
    }
    if (v == batch_verdict::stop) return false;
    // The count runs over the whole share and not just this batch. With refusals_before_stop at 3,
    // the first two refused records are passed over and the third ends the work.
    if (count == 1) return ++refused_ < options_.refusals_before_stop;
    size_t half = count / 2;
    // The && keeps the second half from being tried once the first has asked to stop. An odd count
    // such as 5 splits into 2 and 3, so neither half is ever empty.
    return store_range(first, half) && store_range(first + half, count - half);
  }

  void note_failure(const std::string& error) {
    // The first error is kept, since later ones often only follow from it. The mark stays set even
    // if the halves of a refused batch then commit, so a run can report a failure although its
    // records were stored.
    if (result_.failed) return;
    result_.failed = true;
    result_.error = error;
  }

  // The statements of one batch: inserts of at most rows_per_insert rows,
  // the charge, the progress rows.
  bool build(const size_t* first, size_t count) {
    // Built anew for each attempt, because a half has its own sums, its own ranges and fresh
    // values of the clock.
    statements_.clear();
    // Sums per account: records of 900, 300 and 100 bytes for one account make a single charge of
    // 1300. The map also keeps the accounts in ascending order for charge_statement.
    std::map<uint32_t, uint64_t> charges;
    std::string progress = "insert into writer_progress (origin, first_seq, last_seq) values ";
    bool open_range = false;
    std::string_view origin;
    uint64_t range_first = 0, range_last = 0;
    auto close_range = [&] {
      if (!open_range) return true;
      if (progress.back() == ')') progress += ", ";
      progress.push_back('(');
      // A string_view need not end in a null character, which quote relies on, so the origin is
      // copied into a string first.
      if (!quoter_.quote(progress, std::string(origin).c_str())) return false;
      progress += ", ";
      append_number(progress, range_first);
      progress += ", ";
      append_number(progress, range_last);
      progress.push_back(')');
      return true;
    };
    const size_t rows_per_insert = std::max<size_t>(1, options_.rows_per_insert);
    for (size_t i = 0; i < count; ++i) {
      // The places index the full list of records, not the batch, and may have gaps where an
      // earlier writer already stored some.
      const pending_record& p = records_[first[i]];
      uint32_t account = record_account(*p.record, conf_, index_);
      if (i % rows_per_insert == 0) {
        statements_.emplace_back("insert into user values ");
        statements_.back().reserve(std::min(count - i, rows_per_insert) * 128);
      } else {
        statements_.back() += ", ";
      }
      time_t timeto = clock_();
      if (!append_user_row(statements_.back(), *p.record, conf_, account, timeto, quoter_)) return false;
      charges[account] += p.record->bytes;
      // A range may cover only records of this batch. If it bridged a gap, the next writer would
      // take the record in between for stored and never write it.
      if (open_range && p.origin == origin && p.seq == range_last + 1) {
        range_last = p.seq;
      } else {
        if (!close_range()) return false;
        open_range = true;
        origin = p.origin;
        range_first = range_last = p.seq;
      }
    }
    // The last range is still open after the loop; without this its records would be committed but
    // not named, and a later run would store and charge them again.
    if (!close_range()) return false;
    statements_.push_back(charge_statement({charges.begin(), charges.end()}));
    statements_.push_back(std::move(progress));
    return true;
  }

  // Runs one batch from start to commit. Rows, charge and progress entries share the transaction,
  // so that a record is not charged without being marked as stored.
  batch_verdict try_batch(const size_t* first, size_t count) {
    if (!build(first, count)) {
      note_failure("a value cannot be quoted");
      // Splitting is not tried here: a failed quote stops this connection's work, and nothing has
      // been sent for the batch yet.
      return batch_verdict::stop;
    }
    std::string error;
    int code = 0;
    if (!session_.execute("start transaction", &error, &code)) {
      note_failure(error);
      return batch_verdict::stop;
    }
    for (const std::string& statement : statements_) {
      if (session_.execute(statement, &error, &code)) continue;
      note_failure(error);
      // Called without error and code, so the code of the failed statement is still there for the
      // next line. The outcome of the rollback itself is ignored.
      session_.execute("rollback");
      return connection_lost(code) ? batch_verdict::stop : batch_verdict::refused;
    }
    // A failed commit may or may not have happened: stop here, and let the
    // progress rows tell the next writer.
    if (!session_.execute("commit", &error, &code)) {
      note_failure(error);
      return batch_verdict::stop;
    }
    // At this point the server has the batch, but store_range has not yet added its places to the
    // result; only the progress rows tell of it.
    fault_point("writer-committed");
    return batch_verdict::committed;
  }

  db_session& session_;
  const std::vector<pending_record>& records_;
  const config& conf_;
  const db_write_options& options_;
  const staff_index& index_;
  worker_result& result_;
  driver_quoter quoter_;
  const record_clock clock_;
  // The text of the current attempt, kept between build and the loop in try_batch.
  std::vector<std::string> statements_;
  int refused_ = 0;
};

}  // namespace

// Probes with a query that returns no rows and creates the table only when the answer was one of
// the two codes for a missing table. Callers must go by the return value: error receives the
// probe's message even when the table is then created. It has to run before any transaction
// starts, as creating a table in MySQL commits an open one.
bool db_session::progress_table_ready(const config& conf, std::string& error) {
  int code = 0;
  if (execute("select 1 from writer_progress limit 0", &error, &code)) return true;
  if (code != ER_NO_SUCH_TABLE && code != ER_TABLEACCESS_DENIED) return false;
  // Kept apart so that error still holds the reason the probe failed.
  std::string create_error;
  if (execute(WRITER_PROGRESS_TABLE, &create_error)) {
    sys_log(LOG_NOTICE, "created table writer_progress in database %s\n", conf.mysqldatabase.c_str());
    return true;
  }
  DBG(DBG_ERROR, "cannot create writer_progress: %s\n", create_error.c_str());
  sys_log(LOG_ERR, "table writer_progress is missing: load schema.sql into database %s\n",
          conf.mysqldatabase.c_str());
  return false;
}

void db_session::warn_if_not_transactional(const config& conf) {
  // A writer child stores once and ends: once a process is once a write.
  static bool checked = false;
  // A plain static is enough because store calls this before it starts any thread.
  if (checked) return;
  checked = true;
  // The left join and the outer coalesce make an engine that is unknown or missing from the
  // engines table count as not transactional, so a doubtful table is reported too.
  dbi_result result = dbi_conn_query(
      conn_,
      "select t.table_name as name, coalesce(t.engine, 'unknown') as engine from information_schema.tables t "
      "left join information_schema.engines e on e.engine = t.engine "
      "where t.table_schema = database() and t.table_type = 'BASE TABLE' and t.table_name in ('user', 'vgroups') "
      "and coalesce(e.transactions, 'NO') <> 'YES' order by t.table_name");
  if (result == nullptr) return;  // advice only: the write goes on
  while (dbi_result_next_row(result) != 0) {
    std::string name = printable(dbi_result_get_string(result, "name"));
    std::string engine = printable(dbi_result_get_string(result, "engine"));
    sys_log(LOG_WARNING,
            "table %s of database %s is not transactional (engine %s): a record's row and its charge "
            "cannot be committed together; convert it with ALTER TABLE %s ENGINE=InnoDB\n",
            name.c_str(), conf.mysqldatabase.c_str(), engine.c_str(), name.c_str());
  }
  dbi_result_free(result);
}

db_store_outcome db_session::store(const std::vector<pending_record>& records, const config& conf,
                                   const db_write_options& options) {
  db_store_outcome outcome;
  // Runs parallel to records: stored[i] speaks of records[i] on every path, the early returns
  // included.
  outcome.stored.assign(records.size(), false);
  if (records.empty()) return outcome;

  warn_if_not_transactional(conf);
  if (!progress_table_ready(conf, outcome.error)) {
    outcome.status = db_status::statement_failed;
    sys_log(LOG_ERR, "database statement failed: %s\n", outcome.error.c_str());
    return outcome;
  }

  // What an earlier writer committed of these records (it was killed, or
  // its commit went unanswered, before the spool could say so).
  std::map<std::string_view, std::vector<size_t>> by_origin;
  // Grouped so that each origin is queried once. The keys are views into the records, which stay
  // unchanged throughout the call.
  for (size_t i = 0; i < records.size(); ++i) by_origin[records[i].origin].push_back(i);
  for (const auto& [origin, members] : by_origin) {
    std::string query = "select first_seq, last_seq from writer_progress where origin=";
    if (!quote(query, std::string(origin).c_str())) {
      outcome.status = db_status::statement_failed;
      outcome.error = "a value cannot be quoted";
      return outcome;
    }
    dbi_result result = dbi_conn_query(conn_, query.c_str());
    if (result == nullptr) {
      const char* message = nullptr;
      dbi_conn_error(conn_, &message);
      outcome.status = db_status::statement_failed;
      outcome.error = message != nullptr ? message : "unknown error";
      sys_log(LOG_ERR, "database statement failed: %s\n", outcome.error.c_str());
      return outcome;
    }
    while (dbi_result_next_row(result) != 0) {
      auto low = static_cast<uint64_t>(dbi_result_get_as_longlong(result, "first_seq"));
      auto high = static_cast<uint64_t>(dbi_result_get_as_longlong(result, "last_seq"));
      for (size_t i : members) {
        // Both ends belong to the range, so 5-7 covers 5, 6 and 7. Records already marked are
        // passed over, which keeps overlapping ranges from counting one twice.
        if (outcome.stored[i] || records[i].seq < low || records[i].seq > high) continue;
        outcome.stored[i] = true;
        ++outcome.already_stored;
      }
    }
    dbi_result_free(result);
  }

  std::vector<size_t> places;
  for (size_t i = 0; i < records.size(); ++i)
    if (!outcome.stored[i]) places.push_back(i);
  const size_t limit = std::max<size_t>(1, options.batch_records);
  // Rounded up: 2500 places with a limit of 1000 make 3 batches. With nothing left to store it is
  // 0, and the code below runs one worker on an empty share.
  const size_t batches = (places.size() + limit - 1) / limit;

  // The server parses a long insert on one core: more connections, each
  // with its own run of whole batches, store faster. Extra connections that
  // cannot be had leave their share to the ones that could.
  std::vector<std::unique_ptr<db_session>> sessions;
  // No more connections than batches, since a further one would have nothing to do. The count
  // starts from 1 for this session, so the loop opens only the extra ones.
  size_t wanted = std::min<size_t>(std::max(1, options.connections), std::max<size_t>(1, batches));
  for (size_t w = 1; w < wanted; ++w) {
    std::unique_ptr<db_session> extra = sibling(conf);
    if (extra == nullptr) break;
    sessions.push_back(std::move(extra));
  }
  const size_t workers = 1 + sessions.size();
  // Computed from the connections actually obtained, not from those wanted, so the shares still
  // cover all the batches.
  const size_t batches_each = (batches + workers - 1) / std::max<size_t>(1, workers);
  auto share = [&](size_t w, size_t& begin, size_t& count) {
    // With 5 batches and 4 workers each share is 2 batches, giving 2, 2, 1 and 0. The fourth would
    // begin at batch 6, past the end; limiting begin to the size keeps the subtraction below from
    // wrapping around.
    begin = std::min(places.size(), w * batches_each * limit);
    count = std::min(places.size() - begin, batches_each * limit);
  };

  // Built once before the threads start and only read by them, so it needs no lock.
  staff_index index(staff_);
  // Sized in full before any thread runs: each worker writes to its own element, and the vector
  // must not grow while they hold references to it.
  std::vector<worker_result> results(workers);
  std::vector<std::thread> threads;
  std::vector<size_t> not_started;
  for (size_t w = 1; w < workers; ++w) {
    size_t begin = 0, count = 0;
    share(w, begin, count);
    try {
      // w, begin and count are captured by value because they change or end with the loop
      // iteration while the thread is still running.
      threads.emplace_back([&, w, begin, count] {
        batch_writer(*sessions[w - 1], records, conf, options, index, results[w]).store_all(places.data() + begin, count);
      });
    } catch (const std::system_error&) {
      // The system gave no thread for this share. It keeps its connection and is worked off by the
      // calling thread further down.
      not_started.push_back(w);
    }
  }
  size_t begin = 0, count = 0;
  share(0, begin, count);
  // The calling thread takes share 0 on its own connection while the others run.
  batch_writer(*this, records, conf, options, index, results[0]).store_all(places.data() + begin, count);
  // The results may be read, and the extra sessions destroyed, only after every thread has ended.
  for (std::thread& t : threads) t.join();
  for (size_t w : not_started) {
    share(w, begin, count);
    batch_writer(*sessions[w - 1], records, conf, options, index, results[w]).store_all(places.data() + begin, count);
  }

  // What one worker committed counts even if another failed, so the outcome can carry an error
  // along with stored records. The error reported is that of the first failed worker in the order
  // of shares, not in time.
  for (const worker_result& r : results) {
    for (size_t place : r.committed) outcome.stored[place] = true;
    outcome.newly_stored += r.committed.size();
    if (r.failed && outcome.status == db_status::ok) {
      outcome.status = db_status::statement_failed;
      outcome.error = r.error;
    }
  }
  if (outcome.status != db_status::ok) sys_log(LOG_ERR, "database statement failed: %s\n", outcome.error.c_str());
  return outcome;
}

// Without these rows store can no longer tell that records of the origin were committed and would
// write and charge them again, so an origin may be forgotten only when its records will not be
// offered any more.
bool db_session::forget_origins(const std::vector<std::string_view>& origins, std::string* error) {
  // An empty list is a success without a statement, since MySQL does not accept "in ()".
  if (origins.empty()) return true;
  std::string statement = "delete from writer_progress where origin in (";
  for (size_t i = 0; i < origins.size(); ++i) {
    if (i != 0) statement.push_back(',');
    // error is not set on this path; only the return value tells of the failure.
    if (!quote(statement, std::string(origins[i]).c_str())) return false;
  }
  statement.push_back(')');
  return execute(statement, error);
}

// Opens, loads the staff networks and stores, in that order. On each failure before store, the
// outcome still has one false entry per record, so a caller can read stored without looking at the
// status first.
db_store_outcome do_write_list_db(const std::vector<pending_record>& records, const config& conf,
                                  const db_write_options& options) {
  db_status status = db_status::ok;
  std::unique_ptr<db_session> session = db_session::open(conf, status);
  if (session == nullptr) {
    db_store_outcome outcome;
    outcome.status = status;
    outcome.stored.assign(records.size(), false);
    return outcome;
  }
  std::string error;
  // A failed read ends the run before anything is written: with an empty list every record would
  // be charged to account 0.
  if (!session->read_staff(&error)) {
    db_store_outcome outcome;
    outcome.status = db_status::statement_failed;
    outcome.error = error;
    outcome.stored.assign(records.size(), false);
    sys_log(LOG_ERR, "database statement failed: %s\n", error.c_str());
    return outcome;
  }
  return session->store(records, conf, options);
}
