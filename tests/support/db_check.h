// For the programs that drive a real database server from outside the
// agents (the cluster writers' test and the writer benchmarks): the
// configuration of the test server's account, the one value a query
// answers, and fresh tables with numbered accounts.
#pragma once

#include <arpa/inet.h>
#include <dbi/dbi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/config/config.h"
#include "common/db/db_session.h"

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

// Empties the tables and gives accounts 1..accounts a staff network each,
// account k 10.a.b.0/24 (a = k / 256, b = k % 256), and a large credit.
// By truncation: on a cluster a truncate runs on every node at once, where
// a delete of the last round's rows would be applied row by row on the
// other nodes, each row of `user` (which has no primary key) found by a
// walk of its timeto index among thousands of rows of the same second, for
// minutes, the writers' causal reads timing out behind it. False at the
// first statement that fails, said on standard error.
inline bool reset_accounts(db_session& s, unsigned accounts) {
  auto run = [&](const std::string& statement) {
    if (s.execute(statement)) return true;
    fprintf(stderr, "failed: %.200s\n", statement.c_str());
    return false;
  };
  // An SQLite file knows no truncate: its delete of a whole table is one.
  const std::string empty = s.dialect().server ? "truncate table " : "delete from ";
  for (const char* table : {"user", "vgroups", "staff", "writer_progress"})
    if (!run(empty + table)) return false;
  std::string staff = "insert into staff values ", vgroups = "insert into vgroups values ";
  for (unsigned k = 1; k <= accounts; ++k) {
    if (k > 1) {
      staff += ", ";
      vgroups += ", ";
    }
    char row[96];
    snprintf(row, sizeof row, "('10.%u.%u.0/24', %u)", k / 256, k % 256, k);
    staff.append(row);
    snprintf(row, sizeof row, "(%u, 1000000000000, '2001-01-01 00:00:00')", k);
    vgroups.append(row);
  }
  return run(staff) && run(vgroups);
}

}  // namespace test_support
