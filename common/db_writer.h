// The database writer: the staff map and the account lookup, the statements
// that store a record as a row of `user` and charge its account in
// `vgroups`, and the session that sends them in transactions. The only user
// of libdbi in the agents.
//
// A record's row and its charge are committed together: records go in
// batches, each one transaction of one multi-row insert, one update that
// charges every account of the batch the sum of its records' incoming bytes,
// and a row of `writer_progress` naming the records committed (origin and
// seq ranges, see spool.h), so that a record is never committed twice. A
// batch that the server refuses is rolled back and split until the refused
// records are found; the others are stored. Every statement's result is
// checked. Texts are quoted by the driver, numbers written as numbers.
//
// A database of an older installation may hold only `user`, `vgroups` and
// `staff`: the writer creates `writer_progress` (as packaging/schema.sql
// defines it) when its account may, and otherwise logs what to load and
// stores nothing, so the records wait in the spool. A `user` or `vgroups`
// that is not transactional (MyISAM) cannot commit a row with its charge:
// a writer process warns of it once.
#pragma once

#include <dbi/dbi.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/config.h"
#include "common/spool.h"
#include "common/traffic_table.h"
#include "common/wall_clock.h"

// One row of table staff in memory.
struct staffnetwork {
  uint32_t netnumber = 0;  // network byte order, as written (not masked)
  uint32_t netmask = 0;    // network byte order
  uint32_t vg_id = 0;
};

// net_mask "a.b.c.d/n" with n in 0..32 read with the base prefixes ("0x",
// leading 0); blanks may trail. False for NULL, a text longer than 18
// characters, no "/", an address inet_aton refuses, any other trailing
// text, a prefix outside 0..32, or a vg_id outside 0..4294967295.
bool parse_staff_net(const char* net_mask, long long vg_id, staffnetwork& out);

// The vg_id of the first element in list order that contains ipnum; 0 when
// none does.
uint32_t get_vg_id(uint32_t ipnum, const std::vector<staffnetwork>& netstaff);

// get_vg_id without the walk: one hash lookup per distinct netmask, same
// answer (first match in list order).
class staff_index {
 public:
  explicit staff_index(const std::vector<staffnetwork>& netstaff);
  uint32_t lookup(uint32_t ipnum) const;

 private:
  struct mask_entries {
    uint32_t netmask;
    // netnumber -> (place in the list, vg_id) of its first entry
    std::unordered_map<uint32_t, std::pair<size_t, uint32_t>> first;
  };
  std::vector<mask_entries> masks_;
};

// Texts enter a statement only through the driver's quoting.
class sql_quoter {
 public:
  virtual ~sql_quoter() = default;
  // Appends text quoted as a string literal; false when it cannot.
  virtual bool quote(std::string& out, const char* text) = 0;
};

// The account of a record: that of its local address (the source when it
// lies in a segment network, else the destination).
uint32_t record_account(const ipdata& record, const config& conf, const staff_index& staff);

// Appends the values of the record's row, "('10.0.0.5', 900, 300, ..., 17)",
// in the column order of `user`. A disabled field gives NULL in its column;
// with field 12 disabled the mask is NULL and vg_id is still the account.
// False when quoting fails.
bool append_user_row(std::string& out, const ipdata& record, const config& conf, uint32_t account,
                     time_t timeto, sql_quoter& quoter);

// The charge of one or more accounts, sorted by account: for one account
// "update vgroups set c_limit=c_limit-900,pay_time=pay_time where vg_id=17",
// for several one update joining vgroups with the accounts' sums.
std::string charge_statement(const std::vector<std::pair<uint32_t, uint64_t>>& charges);

struct db_write_options {
  size_t batch_records = 5000;  // records per transaction
  size_t rows_per_insert = 1000;
  int connections = 4;          // at most; a write of one batch uses one
  int refusals_before_stop = 8; // refused records after which the rest waits
  record_clock clock = system_clock_now;  // the "timeto" time; null: the system clock too
};

enum class db_status {
  ok,
  init_failed,       // libdbi found no driver (logged)
  connect_failed,    // no connection (logged)
  statement_failed,  // a statement failed; see error
};

struct db_store_outcome {
  db_status status = db_status::ok;
  std::vector<bool> stored;  // per record: in the database now (this or an earlier writer)
  size_t newly_stored = 0;
  size_t already_stored = 0; // committed by an earlier writer, skipped
  std::string error;         // the driver's message for the first failure
};

// One connection, opened in the writer child for one write and closed when
// the object goes.
class db_session {
 public:
  // Initialises libdbi and connects with the configuration's values;
  // "mysql" driver, options host, username, password, dbname (an empty value
  // is left to the driver's default; an empty database name fails). Logs the
  // failure at LOG_INFO and sets status.
  static std::unique_ptr<db_session> open(const config& conf, db_status& status);
  // A further connection on the same library instance (the driver's
  // shutdown ends the client library for every connection, so the
  // instance stays with the first); it must go before this one. Null when
  // it cannot connect.
  std::unique_ptr<db_session> sibling(const config& conf);
  ~db_session();
  db_session(const db_session&) = delete;
  db_session& operator=(const db_session&) = delete;

  // "select * from staff" into staff(), in reverse of the order returned;
  // invalid rows are skipped with a log line. False when the query fails.
  bool read_staff(std::string* error);
  const std::vector<staffnetwork>& staff() const { return staff_; }

  // Stores the records in order, skipping those an earlier writer committed.
  // With records to store, first makes sure of writer_progress and checks
  // (once a process) that user and vgroups are transactional.
  db_store_outcome store(const std::vector<pending_record>& records, const config& conf,
                         const db_write_options& options);

  // Drops the progress rows of origins that no spool names any more.
  bool forget_origins(const std::vector<std::string_view>& origins, std::string* error);

  // One statement; false with the driver's message and error number.
  bool execute(const std::string& statement, std::string* error = nullptr, int* code = nullptr);
  bool quote(std::string& out, const char* text);
  dbi_conn handle() const { return conn_; }

 private:
  db_session(dbi_inst inst, dbi_conn conn, bool owns_inst) : inst_(inst), conn_(conn), owns_inst_(owns_inst) {}
  // True when writer_progress can be used, creating it when it is missing
  // and the account may; else false with the reason in error.
  bool progress_table_ready(const config& conf, std::string& error);
  void warn_if_not_transactional(const config& conf);
  dbi_inst inst_;
  dbi_conn conn_;
  bool owns_inst_;
  std::vector<staffnetwork> staff_;
};

// One whole write: connect, read staff, store, close.
db_store_outcome do_write_list_db(const std::vector<pending_record>& records, const config& conf,
                                  const db_write_options& options = {});
