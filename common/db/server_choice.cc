#include "common/db/server_choice.h"

#include <utility>

ready_server connect_first_ready(size_t count, const std::function<server_try(size_t)>& try_server,
                                 const std::function<void(size_t, const std::string&)>& passed_over) {
  ready_server chosen;
  for (size_t i = 0; i < count; ++i) {
    server_try attempt = try_server(i);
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
      why = state.reason;
    }
    // A server not taken is closed before the next is tried.
    attempt.connection.reset();
    passed_over(i, why);
  }
  return chosen;
}
