/*
 * Walks back through the user table in spans, from the actuality date to the oldest rows. Each
 * span is copied into temptable, removed from user, summed per address and protocol, and written
 * to a monthly archive table. The steps share temptable through the one connection, so their order
 * matters, and dates travel as 14-digit texts.
 */
#include "bench/compressor/literal_run.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "compressor/compaction_sql.h"

namespace {

// temptable as the older compactor made it, with datetime for the
// timestamp(14) that the server no longer accepts.
constexpr const char* CREATE_TEMP =
    "create temporary table if not exists temptable(ip varchar(30) default NULL,cin bigint(20) default NULL,"
    "cout bigint(20) default NULL,timefrom datetime NOT NULL,timeto datetime NOT NULL,protnum bigint(20) "
    "default NULL, mask varchar(18) default NULL, vg_id int unsigned default 0)";

// A failed query, no row and NULL all give an empty text, so callers check the result with
// is_date14 before building SQL from it.
std::string one_date(db_connection& db, const std::string& sql) {
  db_result r = db.query(sql);
  const char* value = r && r.next_row() ? r.text("date") : nullptr;
  return value != nullptr ? value : "";
}

long long one_size(db_connection& db, const std::string& sql) {
  db_result r = db.query(sql);
  return r && r.next_row() ? r.number("size") : 0;
}

// The column name holds the database name, so the two must change together. The raw libdbi result
// is freed by hand.
bool is_in_tlist(db_connection& db, const std::string& name) {
  dbi_result r = dbi_conn_get_table_list(db.handle(), "tollmark", nullptr);
  if (r == nullptr) return false;
  bool found = false;
  while (!found && dbi_result_next_row(r)) {
    const char* t = dbi_result_get_string(r, "Tables_in_tollmark");
    found = t != nullptr && name == t;
  }
  dbi_result_free(r);
  return found;
}

std::string text(const db_result& r, const char* field) {
  const char* v = r.text(field);
  return v != nullptr ? v : "";
}

}  // namespace

long literal_compaction(db_connection& db, const compaction_settings& settings, FILE* out, double budget_seconds) {
  const auto started = std::chrono::steady_clock::now();
  const std::string actual = one_date(db, sql_actual_date(settings.actuality));
  const std::string start = one_date(db, sql_user_start());
  if (!is_date14(actual.c_str()) || !is_date14(start.c_str())) return -1;
  const std::string quoted_actual = *db.quote(actual);
  db.query(CREATE_TEMP);
  // A temptable left by an earlier run on this connection may still hold rows.
  db.query("delete from temptable");
  std::string lower = actual;
  long spans = 0;
  // Dates of equal length, year first, compare as text in time order.
  while (lower >= start) {
    // Tested only between spans: once a span's rows leave user, they exist only in temptable until
    // archived.
    if (budget_seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > budget_seconds)
      break;
    // The limit must move back each time, or the loop would not end. The upper bound stays at the
    // actuality date, since newer spans are already gone from user.
    lower = one_date(db, sql_bottom_limit(*db.quote(lower), settings.minter));
    if (!is_date14(lower.c_str())) return -1;
    const std::string quoted_lower = *db.quote(lower);
    db.query("insert into temptable select ip,cin,cout,timefrom,timeto,protnum,mask,vg_id from user where timeto<" +
             quoted_actual + " and timeto>=" + quoted_lower + " ");
    if (one_size(db, "select count(*) as size from temptable") == 0) continue;
    const std::string top =
        one_date(db, "select date_format(max(timeto),'%Y%m%d%H%i%S') as date from temptable");
    if (!is_date14(top.c_str())) return -1;
    std::vector<std::string> addresses;
    {
      db_result r = db.query("select distinct ip from temptable");
      while (r.next_row()) addresses.push_back(text(r, "ip"));
    }
    db.query("delete from user where timeto<" + quoted_actual + " and timeto>=" + quoted_lower + " ");
    for (const std::string& ip : addresses) {
      // The unaliased concat columns are read back below under their literal expression text.
      db_result r = db.query(
          "select ip,concat(sum(cin)) as scin,concat(sum(cout)) as scout,concat(timefrom),'" + top +
          "' as tt, concat(protnum) , mask, concat(vg_id) as vgid from temptable where ip=" + *db.quote(ip) +
          " group by protnum");
      unsigned long long n = r.row_count();
      fprintf(out, "Processing dates : From '%s' To '%s' \r", lower.c_str(), top.c_str());
      for (unsigned long long i = 0; i < n && r.next_row(); ++i) {
        // The span's newest date picks the table for all its rows: 20010301115959 gives
        // traf200103.
        std::string table = "traf" + text(r, "tt").substr(0, 6);
        if (!is_in_tlist(db, table)) db.query(sql_create_archive(table));
        db.query("insert into " + table + " values (" + *db.quote(text(r, "ip")) + ", " + text(r, "scin") + ", " +
                 text(r, "scout") + ", " + *db.quote(text(r, "concat(timefrom)")) + ", " +
                 *db.quote(text(r, "tt")) + ", " + text(r, "concat(protnum)") + ", " + *db.quote(text(r, "mask")) +
                 "," + text(r, "vgid") + ")");
      }
    }
    // Otherwise the next span would archive these rows again.
    db.query("delete from temptable");
    ++spans;
  }
  return spans;
}
