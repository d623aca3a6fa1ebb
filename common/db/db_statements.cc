/*
 * Turns a batch of traffic records into the SQL texts that store them and charge their accounts.
 * Staff rows are parsed into networks, and staff_index arranges these by mask so that an address
 * finds its account without a walk over the list. batch_statements::build drives the rest: for a
 * record it looks up the account, appends a row, adds the bytes to the account's sum and extends a
 * range of sequence numbers, then ends with the progress rows and the charge. IPv4 addresses and
 * masks stay in network byte order, so they compare without conversion.
 */
#include "common/db/db_statements.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "common/base/number_text.h"
#include "common/table/record_fields.h"
#include "common/records/record_line.h"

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
  // Base 0 makes "010" mean 8 and "0x18" mean 24.
  long bits = strtol(digits, &end, 0);
  if (end == digits || errno != 0) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || bits < 0 || bits > 32) return false;
  out.netnumber = a.s_addr;
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly. For /24 the
  // shift is by 8 and gives 0xFFFFFF00, which htonl puts in the byte order of s_addr.
  out.netmask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
  out.vg_id = static_cast<uint32_t>(vg_id);
  return true;
}

bool parse_staff_net6(const char* net_mask, long long vg_id, staffnetwork6& out) {
  if (net_mask == nullptr || strlen(net_mask) > IPV6_NETWORK_TEXT_SIZE - 1) return false;
  if (vg_id < 0 || vg_id > 4294967295LL) return false;
  std::string_view text(net_mask);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  ipv6_network net;
  if (parse_ipv6_network(text, net) != ipv6_network_reading::ok) return false;
  out.net = net;
  out.vg_id = static_cast<uint32_t>(vg_id);
  return true;
}

uint32_t get_vg_id6(const ipv6_address& addr, const std::vector<staffnetwork6>& netstaff) {
  for (const staffnetwork6& n : netstaff)
    if (on_ipv6_net(addr, n.net)) return n.vg_id;
  return 0;
}

uint32_t get_vg_id(uint32_t ipnum, const std::vector<staffnetwork>& netstaff) {
  for (const staffnetwork& n : netstaff)
    if ((ipnum & n.netmask) == n.netnumber) return n.vg_id;
  return 0;
}

// The list position is stored beside the account because hits under different masks must later be
// ranked by list order.
staff_index::staff_index(const std::vector<staffnetwork>& netstaff, const std::vector<staffnetwork6>& netstaff6) {
  for (size_t place = 0; place < netstaff6.size(); ++place) {
    const staffnetwork6& n = netstaff6[place];
    auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                           [&](const prefix_entries& p) { return p.mask.prefix == n.net.prefix; });
    if (it == prefixes_.end()) {
      prefixes_.push_back({n.net, {}});
      it = prefixes_.end() - 1;
    }
    it->first.emplace(n.net.number, std::make_pair(place, n.vg_id));  // keeps the first
  }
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

bool staff_index::find(uint32_t ipnum, uint32_t& vg_id) const {
  size_t best = SIZE_MAX;
  vg_id = 0;
  for (const mask_entries& m : masks_) {
    auto it = m.first.find(ipnum & m.netmask);
    if (it != m.first.end() && it->second.first < best) {
      best = it->second.first;
      vg_id = it->second.second;
    }
  }
  return best != SIZE_MAX;
}

bool staff_index::find6(const ipv6_address& addr, uint32_t& vg_id) const {
  size_t best = SIZE_MAX;
  vg_id = 0;
  for (const prefix_entries& p : prefixes_) {
    ipv6_address masked;
    for (int i = 0; i < 16; ++i) masked.bytes[i] = addr.bytes[i] & p.mask.mask.bytes[i];
    auto it = p.first.find(masked);
    if (it != p.first.end() && it->second.first < best) {
      best = it->second.first;
      vg_id = it->second.second;
    }
  }
  return best != SIZE_MAX;
}

uint32_t staff_index::lookup(uint32_t ipnum) const {
  uint32_t vg_id = 0;
  find(ipnum, vg_id);
  return vg_id;
}

uint32_t staff_index::lookup6(const ipv6_address& addr) const {
  uint32_t vg_id = 0;
  find6(addr, vg_id);
  return vg_id;
}

// When the source lies outside the segment networks the destination is taken without a test of its
// own, so traffic between two outside addresses is looked up by destination.
uint32_t record_account(const ipdata& record, const config& conf, const staff_index& staff, bool* owned) {
  uint32_t vg_id = 0;
  bool found = false;
  if (record.ipv6) {
    const bool source_local = on_ipv6_netlist(record.src6(), conf.segment6);
    found = staff.find6(source_local ? record.src6() : record.dst6(), vg_id);
  } else {
    found = staff.find(onnetlist(record.src, conf.segment) ? record.src : record.dst, vg_id);
  }
  if (owned != nullptr) *owned = found;
  return vg_id;
}

namespace {

// An address or a network label as the agents render it (digits, hex
// digits, '.', ':' and '/', or nothing) is its own string literal on every
// dialect: only a text with anything else goes to the driver to be quoted.
// The writer appends three of them a row.
bool quote_rendered(std::string& out, const char* text, sql_quoter& quoter) {
  if (text[strspn(text, "0123456789abcdefABCDEF.:/")] != '\0') return quoter.quote(out, text);
  out.push_back('\'');
  out += text;
  out.push_back('\'');
  return true;
}

}  // namespace

// The columns go by local and remote side, the disabled fields by source and destination, so the
// sides are mapped first: when the source is remote, disabling FIELD_SRC blanks the remote
// address. If quoting fails, out keeps the unfinished row and the caller must discard it.
bool append_user_row(std::string& out, const ipdata& record, const config& conf, uint32_t account,
                     time_t timeto, sql_quoter& quoter) {
  const int off = conf.disabled;
  const bool source_local = record_source_local(record, conf);
  const record_field local_field = source_local ? FIELD_SRC : FIELD_DST;
  const record_field remote_field = source_local ? FIELD_DST : FIELD_SRC;
  const record_field local_port_field = source_local ? FIELD_SRCPORT : FIELD_DSTPORT;
  const record_field remote_port_field = source_local ? FIELD_DSTPORT : FIELD_SRCPORT;
  const db_dialect& dialect = dialect_of(conf.dbdriver);
  char stamp[DB_TIME_SIZE];
  char host[HOST_TEXT_SIZE];

  out.push_back('(');
  if (field_shown(off, local_field)) {
    record_host_text(record, source_local, host);
    if (!quote_rendered(out, host, quoter)) return false;
  } else {
    out += "NULL";
  }
  out += ", ";
  if (field_shown(off, FIELD_BYTES)) append_number(out, record.bytes); else out += "NULL";
  out += ", ";
  if (field_shown(off, FIELD_BYTESOUT)) append_number(out, record.bytesout); else out += "NULL";
  out += ", ";
  // The times are texts of our own, digits and separators only: they need
  // no driver to quote them.
  format_db_time(dialect, record.when, stamp);
  out.push_back('\'');
  out += stamp;
  out += "', '";
  format_db_time(dialect, timeto, stamp);
  out += stamp;
  out.push_back('\'');
  out += ", ";
  if (field_shown(off, FIELD_PROTO)) append_number(out, unsigned{record.proto}); else out += "NULL";
  out += ", ";
  if (field_shown(off, FIELD_LABEL)) {
    char label[RECORD_LABEL_SIZE];
    record_label(record, conf, label);
    if (!quote_rendered(out, label, quoter)) return false;
  } else {
    out += "NULL";
  }
  out += ", ";
  if (field_shown(off, remote_field)) {
    record_host_text(record, !source_local, host);
    if (!quote_rendered(out, host, quoter)) return false;
  } else {
    out += "NULL";
  }
  out += field_shown(off, local_port_field) ? ", 0" : ", NULL";
  out += field_shown(off, remote_port_field) ? ", 0, " : ", NULL, ";
  append_number(out, account);
  out.push_back(')');
  return true;
}

std::string charge_statement(const std::vector<std::pair<uint32_t, uint64_t>>& charges, const db_dialect& dialect) {
  std::string s;
  if (charges.size() == 1) {
    // The database does the subtraction, so no earlier read of c_limit is needed. Assigning
    // pay_time to itself keeps its value, even if the column is a MySQL timestamp that updates
    // itself.
    s = "update vgroups set c_limit=c_limit-";
    append_number(s, charges[0].second);
    s += ",pay_time=pay_time where vg_id=";
    append_number(s, charges[0].first);
    return s;
  }
  // One update for the whole batch: the database joins the accounts' sums
  // by the primary key instead of walking a case per row.
  s.reserve(96 + charges.size() * 32);
  s = dialect.charge_head;
  std::string account, bytes;
  for (size_t i = 0; i < charges.size(); ++i) {
    account.clear();
    bytes.clear();
    append_number(account, charges[i].first);
    append_number(bytes, charges[i].second);
    s += fill(i == 0 ? dialect.charge_first : dialect.charge_next, {account, bytes});
  }
  s += dialect.charge_tail;
  return s;
}

// Takes the records in the order of places, which index into records. After a false return out
// holds only part of the batch and must not be sent.
bool batch_statements::build(const std::vector<pending_record>& records, const size_t* places, size_t count,
                             std::vector<std::string>& out) {
  out.clear();
  unowned_ = {};
  std::map<uint32_t, uint64_t> charges;
  std::string progress = "insert into writer_progress (origin, first_seq, last_seq) values ";
  bool open_range = false;
  std::string_view origin;
  uint64_t range_first = 0, range_last = 0;
  auto close_range = [&] {
    if (!open_range) return true;
    // The opening text ends in a blank and a finished range in ")", so the last character tells
    // whether a comma is due.
    if (progress.back() == ')') progress += ", ";
    progress.push_back('(');
    if (!quoter_.quote(progress, std::string(origin).c_str())) return false;
    progress += ", ";
    append_number(progress, range_first);
    progress += ", ";
    append_number(progress, range_last);
    progress.push_back(')');
    return true;
  };
  // At least 1, since i is divided by it below.
  const size_t rows_per_insert = std::max<size_t>(1, rows_per_insert_);
  for (size_t i = 0; i < count; ++i) {
    const pending_record& p = records[places[i]];
    bool owned = true;
    uint32_t account = record_account(*p.record, conf_, staff_, &owned);
    if (!owned) {
      ++unowned_.records;
      unowned_.bytes += p.record->bytes;
      if (places[i] < unowned_.example) unowned_.example = places[i];
    }
    // With 5 records and 2 rows per insert, i = 0, 2 and 4 each start a statement, giving inserts
    // of 2, 2 and 1 rows.
    if (i % rows_per_insert == 0) {
      out.emplace_back("insert into user values ");
      out.back().reserve(std::min(count - i, rows_per_insert) * 128);
    } else {
      out.back() += ", ";
    }
    time_t timeto = clock_();
    if (!append_user_row(out.back(), *p.record, conf_, account, timeto, quoter_)) return false;
    // The map sums bytes per account and keeps the accounts ascending, as the charge needs them.
    // Unowned records gather under account 0.
    charges[account] += p.record->bytes;
    // A range grows only while the origin stays the same and the number rises by exactly one: 5,
    // 6, 7, 9 gives (5, 7) and (9, 9). Joining across a gap would name a record that this batch
    // does not hold.
    if (open_range && p.origin == origin && p.seq == range_last + 1) {
      range_last = p.seq;
    } else {
      if (!close_range()) return false;
      open_range = true;
      origin = p.origin;
      range_first = range_last = p.seq;
    }
  }
  // The last range is still open when the loop ends; without this call its records would be
  // missing from writer_progress.
  if (!close_range()) return false;
  out.push_back(std::move(progress));
  out.push_back(charge_statement({charges.begin(), charges.end()}, dialect_of(conf_.dbdriver)));
  return true;
}
