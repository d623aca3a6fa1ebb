// tollreport: who used how much. Sums the rows of user and of the
// compactor's archive tables over a period, by account, host, protocol, day
// or hour, in the database, and shows the figures as a table, CSV, JSON or
// a page with a chart. Reads /etc/billing.conf (or -c FILE) with the
// agents' reader and connects as reportuser (else mysqluser).
// Exit status 0 with the whole report shown; 2 for a refused option, a bad
// period or an account that does not exist; 1 when the configuration, the
// database or the output lets it down. Nothing is shown before every
// figure is in.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/base/version.h"
#include "common/db/database.h"
#include "common/db/db_dialect.h"
#include "report/options.h"
#include "report/report_db.h"
#include "common/db/db_session.h"
#include "common/db/live_records.h"
#include "report/report_html.h"
#include "report/report_live.h"
#include "report/report_sql.h"
#include "report/report_text.h"

namespace {

constexpr int USAGE = 2, FAILED = 1;
// How long a dump file older than the database is waited for: the agent's
// next dump comes with its writer.
constexpr int LIVE_WAIT_MS = 5000;

int refuse(const std::string& why) {
  fprintf(stderr, "tollreport: %s\nTry 'tollreport --help'.\n", why.c_str());
  return USAGE;
}

int fail(const std::string& why) {
  fprintf(stderr, "tollreport: %s\n", why.c_str());
  return FAILED;
}

bool write_file(const std::string& path, const std::string& text, std::string& error) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  if (fclose(out) != 0 || !written) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

int report(const report_options& options) {
  config_reading reading = read_config(options.config_path.c_str(), reader_flavor::tollreport);
  for (const config_message& m : reading.messages)
    if (m.priority <= LOG_WARNING) fprintf(stderr, "tollreport: %s%s", m.text.c_str(), m.text.ends_with('\n') ? "" : "\n");
  if (reading.record == nullptr)
    return fail("error reading config file " + options.config_path + ": " + reading.reason);
  const config& conf = *reading.record;

  std::string error;
  const std::optional<report_period> period = make_period(options.from, options.to, local_civil(time(nullptr)), error);
  if (!period) return refuse(error);

  db_library library;
  std::unique_ptr<db_connection> connection = open_report_database(library, conf, error);
  if (connection == nullptr)
    return fail("cannot connect to the database: " + error + " (check the connection settings in " +
                options.config_path + ")");
  // The live records' reads (staff, flush_progress, writer_progress) go
  // through the session the agents' writer reads them with.
  std::unique_ptr<db_session> session = db_session::over(std::move(connection), conf);
  db_connection* db = &session->connection();
  const db_dialect& dialect = dialect_of(conf.dbdriver);

  // Account 0 holds the rows of no staff network, with or without a row.
  if (options.account && *options.account != 0) {
    bool exists = false;
    if (!account_exists(*db, *options.account, exists, error)) return fail("cannot read vgroups: " + error);
    if (!exists) return refuse("account " + std::to_string(*options.account) + " does not exist (no row of vgroups holds it)");
  }
  std::vector<archive_month> archives;
  if (!list_archives(*db, dialect, archives, error)) return fail("cannot list the archive tables: " + error);

  const report_query query{options.by, *period, options.account, options.host, options.top};
  // With live records every group comes from the database, for a group the
  // dump file adds to may climb into the top.
  report_query asked = query;
  if (!options.live_file.empty()) asked.top.reset();
  const std::string sql = sql_report(asked, archives_in_period(archives, *period), dialect);
  report_result result;
  result.by = options.by;
  live_reading live;
  if (!options.live_file.empty()) {
    // The dump file is weighed against the database in a read transaction
    // that the report's statement shares, so each record counts once.
    if (read_live_records(*session, conf, options.live_file, LIVE_WAIT_MS, live, error) != live_status::ok)
      return fail(error);
    if (const std::string bad = live_bad_lines_message(options.live_file, live.tally); !bad.empty())
      fprintf(stderr, "tollreport: %s\n", bad.c_str());
  }
  if (sql.empty() || !read_report(*db, sql, result, error)) return fail("the report's statement failed: " + error);
  if (!options.live_file.empty()) {
    session->execute("commit");
    merge_live_rows(result, live.rows, query);
  }
  order_groups(result, options.top);

  if (!options.html_file.empty() && !write_file(options.html_file, report_html(result, *period, options.human), error))
    return fail(error);
  std::string text;
  switch (options.format) {
    case report_format::table: text = report_table(result, *period, options.human); break;
    case report_format::csv: text = report_csv(result); break;
    case report_format::json: text = report_json(result, *period); break;
  }
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
    return fail(std::string("cannot write the report: ") + strerror(errno));
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string error;
  const std::optional<report_options> options = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) return refuse(error);
  if (options->help) {
    fputs(usage_text(), stdout);
    return 0;
  }
  if (options->version) {
    fputs(version_text("tollreport").c_str(), stdout);
    return 0;
  }
  return report(*options);
}
