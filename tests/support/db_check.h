// For the programs that drive a real database server from outside the
// agents (the cluster writers' test and the writer benchmarks): the
// configuration of the test server's account, and the one value a query
// answers.
#pragma once

#include <arpa/inet.h>
#include <dbi/dbi.h>

#include <cstdlib>
#include <string>

#include "common/config.h"
#include "common/db_session.h"

namespace test_support {

// The tests' account on servers (a serveraddress list), serving 10.0.0.0/8.
inline config database_config(const std::string& servers) {
  config c;
  c.serveraddress = servers;
  c.mysqluser = "tollmark";
  c.mysqlpassword = "tollmark";
  c.mysqldatabase = "tollmark";
  ipnetwork served;
  served.netnumber = inet_addr("10.0.0.0");
  served.netmask = inet_addr("255.0.0.0");
  c.segment = {served};
  return c;
}

// The first column of the first row as text; "NULL" for an SQL NULL, "?"
// when the query answers no row or fails.
inline std::string query_value(db_session& s, const char* query) {
  dbi_result r = dbi_conn_query(s.handle(), query);
  std::string out = "?";
  if (r != nullptr && dbi_result_next_row(r) != 0) {
    char* text = dbi_result_get_as_string_copy_idx(r, 1);
    out = text != nullptr ? text : "NULL";
    free(text);
  }
  if (r != nullptr) dbi_result_free(r);
  return out;
}

}  // namespace test_support
