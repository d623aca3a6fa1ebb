// What one compaction run needs from the parameter table: the four
// connection options and the two whole numbers "actuality" and "minter".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/config/db_driver.h"
#include "common/db/server_address.h"
#include "compressor/params.h"

struct compaction_settings {
  // libdbi options "host", "username", "password", "dbname"; a key missing
  // from the file leaves its option unset, so the client library's default
  // applies, as a null value would.
  std::optional<std::string> host;
  // The entries of host in order (server_address.h); one empty entry, the
  // client library's defaults, when the key is missing or empty.
  std::vector<server_address> servers;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> dbname;
  // "dbdriver": mysql (the default) or sqlite3, with which dbname is the
  // path of the SQLite billing file and the server's keys are not used.
  db_driver driver = db_driver::mysql;
  // The time the run takes for now, 14 digits YYYYMMDDhhmmss, for a test
  // that pins it; empty: the database's clock (never read from the file).
  std::string now;
  int actuality = 0;  // hours, 0 or more: younger rows stay in user
  int minter = 0;     // minutes: length of one span, above 0
};

// Reads the settings from the first count entries of table. A missing or
// non-numeric "actuality" or "minter", an "actuality" below 0 or a "minter"
// of 0 or less is refused: the result is empty and message holds the
// operator's text (with its line end). So is any of the six keys written
// only with blanks around its "=" ("actuality = 744", or "actuality= 744"
// for the two numbers): the message shows how to write it (the password's
// value is never shown). So is an entry of "serveraddress" that names no
// server: the message is the entry's reason. So is a "dbdriver" other than
// mysql or sqlite3.
std::optional<compaction_settings> settings_from_params(const param_table& table, int count,
                                                        std::string& message);

// A whole decimal number, optionally signed, nothing else around it, within int.
std::optional<int> parse_whole_number(const char* text);
