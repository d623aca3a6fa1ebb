// Which billing database the configuration names (keyword "dbdriver"): a
// MariaDB or MySQL server, or an SQLite file. What each one's SQL is lives
// with the database (common/db/db_dialect.h).
#pragma once

#include <string_view>

enum class db_driver { mysql, sqlite3 };

// libdbi's name of the driver, as the keyword takes it: "mysql", "sqlite3".
const char* db_driver_name(db_driver driver);

// "mysql" or "sqlite3", in any case; false for anything else.
bool parse_db_driver(std::string_view text, db_driver& out);
