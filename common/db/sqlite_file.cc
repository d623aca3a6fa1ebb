#include "common/db/sqlite_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/db/progress_table.h"

namespace {

// The statements of a schema file, comments dropped: none of its texts holds
// a semicolon or two dashes.
std::vector<std::string> schema_statements(const char* schema) {
  std::vector<std::string> out;
  std::string current;
  for (const char* p = schema; *p != '\0';) {
    const char* end = strchr(p, '\n');
    std::string line(p, end == nullptr ? strlen(p) : static_cast<size_t>(end - p));
    p = end == nullptr ? p + line.size() : end + 1;
    if (size_t dashes = line.find("--"); dashes != std::string::npos) line.erase(dashes);
    current += line + "\n";
    if (line.find(';') != std::string::npos) {
      current.erase(current.rfind(';'));
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

// Bytes 18 and 19 of an SQLite file's header are 2 for a file in WAL. The
// pragma that sets it makes libdbi's driver print a line to standard error:
// it is sent only while the file is not in WAL yet.
bool file_in_wal(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char header[20];
  const bool whole = fread(header, 1, sizeof header, file) == sizeof header;
  fclose(file);
  return whole && header[18] == 2 && header[19] == 2;
}

bool tables_in_file(db_connection& connection, long long& count, std::string& reason) {
  db_result r = connection.query("select count(*) as size from sqlite_master where type='table'");
  if (!r) {
    reason = connection.error();
    return false;
  }
  count = r.next_row() ? r.number("size") : 0;
  return true;
}

}  // namespace

bool split_sqlite_path(const std::string& path, sqlite_place& out, std::string& reason) {
  if (path.empty()) {
    reason = "no database named in the configuration";
    return false;
  }
  const size_t slash = path.rfind('/');
  if (slash == path.size() - 1) {
    reason = "database path " + path + " names no file";
    return false;
  }
  if (slash == std::string::npos) {
    out.dir = ".";
    out.name = path;
  } else {
    out.dir = slash == 0 ? "/" : path.substr(0, slash);
    out.name = path.substr(slash + 1);
  }
  return true;
}

bool set_sqlite_file(db_connection& connection, const std::string& path, int busy_timeout_ms, std::string& reason) {
  sqlite_place place;
  if (!split_sqlite_path(path, place, reason)) return false;
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) {
    // SQLite would make the file wherever it is asked to: only where it may
    // stay and be written.
    struct stat dir {};
    if (errno != ENOENT) {
      reason = "database file " + path + ": " + strerror(errno);
      return false;
    }
    if (stat(place.dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
      reason = "directory " + place.dir + " of database file " + place.name + " does not exist";
      return false;
    }
    if (access(place.dir.c_str(), W_OK | X_OK) != 0) {
      reason = "directory " + place.dir + " of database file " + place.name + " is not writable";
      return false;
    }
  }
  if (!connection.set_option("sqlite3_dbdir", place.dir) || !connection.set_option("dbname", place.name) ||
      !connection.set_option("sqlite3_timeout", busy_timeout_ms)) {
    reason = "option refused";
    return false;
  }
  return true;
}

bool ready_sqlite_file(db_connection& connection, const std::string& path, bool& made, std::string& reason) {
  made = false;
  // Kept in the file once set; a file that cannot take it (read-only) fails
  // at its writes, which keep the records in the spool.
  if (!file_in_wal(path)) connection.query("pragma journal_mode=WAL");
  long long tables = 0;
  if (!tables_in_file(connection, tables, reason)) return false;
  if (tables > 0) return true;
  if (!connection.query("begin immediate")) {
    reason = connection.error();
    return false;
  }
  // Another writer may have made it while this one waited for the lock.
  if (!tables_in_file(connection, tables, reason)) {
    connection.query("rollback");
    return false;
  }
  if (tables == 0) {
    for (const std::string& statement : schema_statements(SQLITE_SCHEMA)) {
      if (!connection.query(statement)) {
        reason = connection.error();
        connection.query("rollback");
        return false;
      }
    }
    made = true;
  }
  if (!connection.query("commit")) {
    reason = connection.error();
    connection.query("rollback");
    made = false;
    return false;
  }
  return true;
}
