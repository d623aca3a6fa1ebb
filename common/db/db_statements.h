// The text of the database writer's statements, and the account lookup they
// need: the staff map (table staff in memory), a record's row of `user`,
// the charge of accounts in `vgroups`, and a batch's statements with the
// writer_progress rows that name its records. No connection here: texts
// reach a statement only through a quoter, which the session provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/db/db_dialect.h"
#include "common/records/pending_record.h"
#include "common/table/traffic_table.h"
#include "common/base/wall_clock.h"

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

// One IPv6 row of table staff in memory.
struct staffnetwork6 {
  ipv6_network net;
  uint32_t vg_id = 0;
};

// net_mask "address/n" of an IPv6 network, n in 0..128 in decimal, blanks
// may trail; the address's bits past n must be clear (such a row could hold
// no address). False for NULL, a text longer than 49 characters, anything
// else, or a vg_id outside 0..4294967295.
bool parse_staff_net6(const char* net_mask, long long vg_id, staffnetwork6& out);

// The vg_id of the first element in list order that contains ipnum; 0 when
// none does.
uint32_t get_vg_id(uint32_t ipnum, const std::vector<staffnetwork>& netstaff);
uint32_t get_vg_id6(const ipv6_address& addr, const std::vector<staffnetwork6>& netstaff);

// get_vg_id without the walk: one hash lookup per distinct netmask, same
// answer (first match in list order). The IPv6 rows likewise, per distinct
// prefix length.
class staff_index {
 public:
  explicit staff_index(const std::vector<staffnetwork>& netstaff, const std::vector<staffnetwork6>& netstaff6 = {});
  // The vg_id of the first element that holds the address into vg_id;
  // false, and vg_id 0, when none does.
  bool find(uint32_t ipnum, uint32_t& vg_id) const;
  bool find6(const ipv6_address& addr, uint32_t& vg_id) const;
  uint32_t lookup(uint32_t ipnum) const;
  uint32_t lookup6(const ipv6_address& addr) const;

 private:
  struct mask_entries {
    uint32_t netmask;
    // netnumber -> (place in the list, vg_id) of its first entry
    std::unordered_map<uint32_t, std::pair<size_t, uint32_t>> first;
  };
  struct address_hash {
    size_t operator()(const ipv6_address& a) const { return ipv6_fold(a); }
  };
  struct prefix_entries {
    ipv6_network mask;  // number unused
    std::unordered_map<ipv6_address, std::pair<size_t, uint32_t>, address_hash> first;
  };
  std::vector<mask_entries> masks_;
  std::vector<prefix_entries> prefixes_;
};

// Texts enter a statement only through the driver's quoting.
class sql_quoter {
 public:
  virtual ~sql_quoter() = default;
  // Appends text quoted as a string literal; false when it cannot.
  virtual bool quote(std::string& out, const char* text) = 0;
};

// The account of a record: that of its local address (the source when it
// lies in a segment network, else the destination), IPv4 or IPv6; 0 when no
// staff network holds it, which owned (when given) then says with false.
uint32_t record_account(const ipdata& record, const config& conf, const staff_index& staff, bool* owned = nullptr);

// Records whose local address no staff network holds: stored with vg_id 0,
// they charge no account of their own.
struct unowned_traffic {
  uint64_t records = 0;
  uint64_t bytes = 0;        // their bytes in
  size_t example = SIZE_MAX; // the place of the first of them among the records stored
  void add(const unowned_traffic& other) {
    records += other.records;
    bytes += other.bytes;
    if (other.example < example) example = other.example;
  }
};

// Appends the values of the record's row, "('10.0.0.5', 900, 300, ..., 17)",
// in the column order of `user`, its times in the form of the
// configuration's database (db_dialect.h). A disabled field gives NULL in its column;
// with field 12 disabled the mask is NULL and vg_id is still the account.
// False when quoting fails.
bool append_user_row(std::string& out, const ipdata& record, const config& conf, uint32_t account,
                     time_t timeto, sql_quoter& quoter);

// The charge of one or more accounts, sorted by account: for one account
// "update vgroups set c_limit=c_limit-900,pay_time=pay_time where vg_id=17",
// for several one update joining vgroups with the accounts' sums.
// The dialect gives the form of the join (db_dialect.h).
std::string charge_statement(const std::vector<std::pair<uint32_t, uint64_t>>& charges,
                             const db_dialect& dialect = dialect_of(db_driver::mysql));

// The statements of batches of records, in the order a batch's transaction
// sends them: inserts of at most rows_per_insert rows, the writer_progress
// rows naming the batch's records (origin and seq ranges), and last the
// charge of every account of the batch with the sum of its records'
// incoming bytes, in ascending order of account. The charge is the only
// statement that locks rows another writer needs: sent last, just before
// the commit, it holds them for the shortest time, and since every
// transaction takes them in the same order two writers never wait for each
// other in a cycle. The clock gives each row its "timeto".
class batch_statements {
 public:
  batch_statements(const config& conf, const staff_index& staff, size_t rows_per_insert, record_clock clock,
                   sql_quoter& quoter)
      : conf_(conf), staff_(staff), rows_per_insert_(rows_per_insert), clock_(clock), quoter_(quoter) {}

  // Replaces out with the statements of the records at places[0..count) of
  // records. False when quoting fails.
  bool build(const std::vector<pending_record>& records, const size_t* places, size_t count,
             std::vector<std::string>& out);
  // The records of the last build that no staff network holds.
  const unowned_traffic& unowned() const { return unowned_; }

 private:
  const config& conf_;
  const staff_index& staff_;
  size_t rows_per_insert_;
  record_clock clock_;
  sql_quoter& quoter_;
  unowned_traffic unowned_;
};
