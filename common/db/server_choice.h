// The choice among the servers of "serveraddress", the same for the agents'
// writers and the compactor: the servers are tried in order and the first
// that answers and is ready (check_server, database.h; on a Galera node,
// wsrep_ready) is taken. What each program says about a server passed over
// is its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/config/config.h"
#include "common/db/database.h"

// One try at a server.
struct server_try {
  std::unique_ptr<db_connection> connection;  // connected; null when it failed
  std::string reason;                         // why it failed
  bool give_up = false;                       // no server can be reached: try no other
};

struct ready_server {
  std::unique_ptr<db_connection> connection;  // null when none was ready
  size_t index = 0;                           // which one it is
  bool galera = false;
};

// Tries the servers 0 to count - 1 in turn: try_server(i) makes and
// connects a connection to server i. passed_over(i, reason) hears of each
// server not taken, whether it failed or was not ready, before the next is
// tried (not of one that gave up).
ready_server connect_first_ready(size_t count, const std::function<server_try(size_t)>& try_server,
                                 const std::function<void(size_t, const std::string&)>& passed_over);

// The account a connection logs in as: the agents' mysqluser, or the
// report's reportuser.
struct db_account {
  const std::string& user;
  const std::string& password;
};

// A new "mysql" connection of the library to host, an entry of
// serveraddress (server_address.h), to the configuration's mysqldatabase as
// account (an empty value is left to the client library's default); null
// with the reason when that fails. A server of a list (listed) has a
// time-out, so that one that does not answer does not hold up the others.
std::unique_ptr<db_connection> connect_server(const db_library& library, const config& conf, const std::string& host,
                                              bool listed, const db_account& account, std::string& reason);
