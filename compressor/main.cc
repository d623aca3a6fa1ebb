// compressor: compacts the rows of table user older than "actuality" hours
// into monthly archive tables. No arguments (-V or --version alone prints
// the version; anything else the usage line, status 2); progress and a
// closing summary on standard output.
// Exit status 0 after a complete run, 1 when the configuration or the
// database lets it down, 255 when libdbi has no driver for it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cstring>

#include "common/db/database.h"
#include "common/config/password_file.h"
#include "common/db/server_choice.h"
#include "common/db/sqlite_file.h"
#include "common/base/version.h"
#include "compressor/compaction.h"
#include "compressor/params.h"
#include "compressor/settings.h"

namespace {

void set_option(db_connection& db, const char* key, const std::optional<std::string>& value) {
  if (value) db.set_option(key, *value);
}

// The run on the SQLite billing file of mysqldatabase (dbdriver=sqlite3): an
// existing file only, since a new one would hold nothing to compact.
int compress_file(const db_library& library, const compaction_settings& settings) {
  db_connection db(library, "sqlite3");
  printf("Loading SQLite plugin %d\n", db.created() ? 1 : 0);
  if (!db.created()) {
    printf("No SQLite driver in the database library (install libdbd-sqlite3).\n");
    return 255;
  }
  const std::string path = settings.dbname.value_or("");
  std::string reason;
  struct stat file {};
  bool made = false;
  if (!path.empty() && stat(path.c_str(), &file) != 0) {
    reason = "database file " + path + ": " + strerror(errno);
  } else if (set_sqlite_file(db, path, SQLITE_BUSY_TIMEOUT_MS, reason)) {
    if (!db.connect())
      reason = db.error();
    else if (ready_sqlite_file(db, path, made, reason))
      reason.clear();
  }
  if (!reason.empty()) {
    printf("Connecting to database : failed : %s\nCheck connection parameters in %s\n", reason.c_str(), PARAMS_PATH);
    return 1;
  }
  printf("Connecting to database : successful.\n");
  compaction_summary summary;
  int status = run_compaction(db, settings, stdout, {}, &summary);
  printf("%s", summary_line(summary).c_str());
  return status;
}

int compress() {
  std::vector<std::string> notes;
  int count = readconfig(notes);
  if (count < 0) {
    printf("%s: %s\n", PARAMS_OPEN_FAILED, strerror(errno));
    return 1;
  }
  for (const std::string& note : notes) printf("%s\n", note.c_str());
  const char* password = getparamvalue_byname(params, "mysqlpassword", count);
  const std::string open_password = password_file_warning(PARAMS_PATH, password != nullptr && *password != '\0');
  if (!open_password.empty()) printf("%s\n", open_password.c_str());
  printf("Tollmark database compression utility ver. 1.5 build 1\nPerforming database compacting process.\n\n");

  std::string message;
  std::optional<compaction_settings> settings = settings_from_params(params, count, message);
  if (!settings) {
    printf("%s", message.c_str());
    return 1;
  }

  db_library library;
  if (library.drivers() <= 0) {
    printf("Lib Dbi interface initialization failed. Errno : %d\n", library.drivers());
    fflush(stdout);
    sleep(7);
    return 255;
  }
  printf("Plugins loaded : %d\n", library.drivers());

  if (settings->driver == db_driver::sqlite3) return compress_file(library, *settings);

  // Several servers in serveraddress are tried in order; the run takes the
  // first that answers and is ready (on a Galera node, wsrep_ready).
  const std::vector<std::string> servers = server_addresses(settings->host.value_or(""));
  const bool listed = servers.size() > 1;
  std::string reason;
  bool no_driver = false;
  ready_server chosen = connect_first_ready(
      servers.size(),
      [&](size_t i) {
        server_try attempt;
        auto db = std::make_unique<db_connection>(library);
        // The handle itself means nothing outside this process: 1 says it exists.
        if (i == 0) printf("Loading MySQL plugin %d\n", db->created() ? 1 : 0);
        if (!db->created()) {
          no_driver = true;
          attempt.give_up = true;
          return attempt;
        }
        db->set_server(settings->servers[i]);
        set_option(*db, "username", settings->username);
        set_option(*db, "password", settings->password);
        set_option(*db, "dbname", settings->dbname);
        // A server of a list that does not answer must not hold up the others.
        if (listed) db->set_option("timeout", 10);
        if (db->connect())
          attempt.connection = std::move(db);
        else
          attempt.reason = db->error();
        return attempt;
      },
      [&](size_t i, const std::string& why) {
        reason = why;
        if (listed) printf("Database server %s passed over : %s\n", servers[i].c_str(), why.c_str());
      });
  if (no_driver) {
    printf("No MySQL driver in the database library.\n");
    return 255;
  }
  std::unique_ptr<db_connection> db = std::move(chosen.connection);
  if (db == nullptr) {
    printf("Connecting to database : failed : %s\nCheck connection parameters in %s\n", reason.c_str(), PARAMS_PATH);
    return 1;
  }
  printf("Connecting to database : successful.\n");
  compaction_summary summary;
  int status = run_compaction(*db, *settings, stdout, {}, &summary);
  printf("%s", summary_line(summary).c_str());
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A one-shot command that changes the database: an argument it does not
  // know (-h, a file name) must not start a compaction.
  if (argc > 1) {
    if (argc == 2 && (strcmp(argv[1], "-V") == 0 || strcmp(argv[1], "--version") == 0)) {
      fputs(version_text("compressor").c_str(), stdout);
      return 0;
    }
    fprintf(stderr, "Usage: %s [-V | --version]\n", argv[0]);
    return 2;
  }
  int status = compress();
  fflush(stdout);
  return status;
}
