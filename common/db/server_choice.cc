/*
 * Opens a database connection to one server, and picks the first ready one out of several.
 * connect_server sets every option before it connects, and a failure at any step destroys the
 * connection and leaves a reason. connect_first_ready knows servers only by index and leaves
 * connecting and reporting to its two callbacks.
 */
#include "common/db/server_choice.h"

#include <utility>

namespace {

// Seconds a server of a list has to answer before the next one is tried.
constexpr int LISTED_SERVER_TIMEOUT = 10;

}  // namespace

std::unique_ptr<db_connection> connect_server(const db_library& library, const config& conf, const std::string& host,
                                              bool listed, const db_account& account, std::string& reason) {
  auto connection = std::make_unique<db_connection>(library);
  if (!connection->created()) {
    reason = "no mysql driver";
    return nullptr;
  }
  if (conf.mysqldatabase.empty()) {
    reason = "no database named in the configuration";
    return nullptr;
  }
  server_address where;
  if (!parse_server_address(host, where, reason)) return nullptr;
  if (!connection->set_server(where)) {
    reason = "option refused";
    return nullptr;
  }
  const std::pair<const char*, const std::string*> options[] = {
      {"username", &account.user},
      {"password", &account.password},
      {"dbname", &conf.mysqldatabase},
  };
  // Only user and password can be skipped as empty here; an empty database name was refused above.
  for (const auto& [name, value] : options) {
    if (!value->empty() && !connection->set_option(name, *value)) {
      reason = "option refused";
      return nullptr;
    }
  }
  if (listed && !connection->set_option("timeout", LISTED_SERVER_TIMEOUT)) {
    reason = "option refused";
    return nullptr;
  }
  if (!connection->connect()) {
    const char* message = nullptr;
    connection->error_number(&message);
    // The text is copied into reason before the return destroys the connection.
    reason = message != nullptr ? message : "unknown";
    return nullptr;
  }
  return connection;
}

ready_server connect_first_ready(size_t count, const std::function<server_try(size_t)>& try_server,
                                 const std::function<void(size_t, const std::string&)>& passed_over) {
  ready_server chosen;
  for (size_t i = 0; i < count; ++i) {
    server_try attempt = try_server(i);
    // Ends the loop without calling passed_over, and the result holds no connection.
    if (attempt.give_up) break;
    std::string why = std::move(attempt.reason);
    if (attempt.connection != nullptr) {
      const server_state state = check_server(*attempt.connection);
      if (state.ready) {
        chosen.connection = std::move(attempt.connection);
        chosen.index = i;
        chosen.galera = state.galera;
        return chosen;
      }
      // A server that connected but is not ready reports the check's reason instead of the
      // attempt's.
      why = state.reason;
    }
    // A server not taken is closed before the next is tried.
    attempt.connection.reset();
    passed_over(i, why);
  }
  // The connection is null here and index still 0, also for a count of 0, so test the connection
  // before using index.
  return chosen;
}
