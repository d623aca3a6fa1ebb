// The SQLite billing file (dbdriver sqlite3): where libdbi's SQLite 3
// driver finds it, whether a missing one may be made, its journal mode and
// its schema. The agents' writers and the compactor open it through these.
//
// The driver takes the directory (option "sqlite3_dbdir") apart from the
// file's name ("dbname", which may hold no slash), and its busy wait as
// "sqlite3_timeout" in milliseconds. The journal is WAL, so that readers and
// writers of two agents and the compactor share the file: WAL makes the
// files -wal and -shm beside it, so the directory must be writable, and a
// reader needs write access to -shm.
#pragma once

#include <string>

#include "common/db/database.h"

// How long a writer waits for another one's lock before its batch goes to
// the spool (and the compactor's span waits for the next run).
constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;

// A database path split as the driver takes it: "billing.db" is "." and
// "billing.db", "/var/lib/tollmark/billing.db" "/var/lib/tollmark" and
// "billing.db", "/billing.db" "/" and "billing.db". False, with the reason,
// for an empty path or one that names no file ("dir/").
struct sqlite_place {
  std::string dir;
  std::string name;
};
bool split_sqlite_path(const std::string& path, sqlite_place& out, std::string& reason);

// Sets the connection's options for the file at path. A file that does not
// exist yet may be made only in a directory that exists and is writable:
// otherwise false with the reason, so that nothing is made elsewhere and the
// records wait in the spool.
bool set_sqlite_file(db_connection& connection, const std::string& path, int busy_timeout_ms, std::string& reason);

// On the connected file at path: the journal mode WAL, and for a file that holds no
// table the schema of packaging/schema-sqlite.sql, in one transaction.
// made says whether it was given the schema. False with the reason when
// the schema could not be made (a failed journal mode is left to the
// writes, which report it).
bool ready_sqlite_file(db_connection& connection, const std::string& path, bool& made, std::string& reason);
