// live_total CONFIG DUMPFILE: what a report with live records would charge
// each account now: the bytes in of the rows of `user` and of the dump
// file's records that count (live_records.h), read in one transaction.
// One line an account, "vg_id bytes", in account order, then
// "# live N pending P rule R rereads K"; a failure is a message on standard
// error and status 1.
#include <syslog.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/base/debug_log.h"
#include "common/config/config.h"
#include "common/db/database.h"
#include "common/db/db_session.h"
#include "common/db/live_records.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: live_total CONFIG DUMPFILE\n");
    return 2;
  }
  config_reading reading = read_config(argv[1], reader_flavor::tolleth);
  if (!reading.record) {
    fprintf(stderr, "live_total: error reading config file %s: %s\n", argv[1], reading.reason.c_str());
    return 2;
  }
  cfg = take_config_reading(std::move(reading));
  db_status status = db_status::ok;
  std::unique_ptr<db_session> session = db_session::open(*cfg, status);
  if (session == nullptr) {
    fprintf(stderr, "live_total: no connection to database %s\n", cfg->mysqldatabase.c_str());
    return 1;
  }
  live_reading live;
  std::string message;
  if (read_live_records(*session, *cfg, argv[2], 5000, live, message) != live_status::ok) {
    fprintf(stderr, "live_total: %s\n", message.c_str());
    return 1;
  }
  if (std::string bad = live_bad_lines_message(argv[2], live.tally); !bad.empty())
    fprintf(stderr, "live_total: %s\n", bad.c_str());
  std::map<uint32_t, uint64_t> totals;
  uint64_t pending = 0;
  for (const live_row& row : live.rows) {
    totals[row.account] += row.bytes_in;
    pending += row.pending;
  }
  // The rows of the same snapshot the dump file was weighed against.
  db_result rows = session->handle() != nullptr
                       ? db_result(dbi_conn_query(session->handle(), session->dialect().server
                                                        ? "select vg_id, cast(sum(cin) as signed) as bytes from user group by vg_id"
                                                        : "select vg_id, cast(sum(cin) as integer) as bytes from user group by vg_id"))
                       : db_result();
  if (!rows) {
    fprintf(stderr, "live_total: the sums of user cannot be read\n");
    return 1;
  }
  while (rows.next_row())
    totals[static_cast<uint32_t>(rows.number("vg_id"))] += static_cast<uint64_t>(rows.number("bytes"));
  rows = db_result();
  session->execute("commit");
  for (const auto& [account, bytes] : totals) printf("%" PRIu32 " %" PRIu64 "\n", account, bytes);
  printf("# live %zu pending %" PRIu64 " rule %d rereads %d\n", live.rows.size(), pending, static_cast<int>(live.rule),
         live.rereads);
  return 0;
}
