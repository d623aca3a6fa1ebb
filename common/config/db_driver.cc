/*
 * Turns a driver into its keyword and back, both from one set of spellings.
 */
#include "common/config/db_driver.h"

#include <strings.h>

#include <cstring>

const char* db_driver_name(db_driver driver) { return driver == db_driver::sqlite3 ? "sqlite3" : "mysql"; }

bool parse_db_driver(std::string_view text, db_driver& out) {
  for (db_driver driver : {db_driver::mysql, db_driver::sqlite3}) {
    const char* name = db_driver_name(driver);
    // The lengths must match first: strncasecmp over text.size() alone would accept the prefix
    // "my".
    if (text.size() == strlen(name) && strncasecmp(text.data(), name, text.size()) == 0) {
      out = driver;
      return true;
    }
  }
  return false;
}
