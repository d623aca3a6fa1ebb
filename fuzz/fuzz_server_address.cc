// A "serveraddress" value as the configuration file holds it: split into its
// entries, each read as a host, a host and port, an IPv6 address or a socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/db/database.h"
#include "common/db/server_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  for (const std::string& entry : server_addresses(value)) {
    server_address where;
    std::string error;
    if (parse_server_address(entry, where, error)) {
      // A server is a socket or a host, never both, and its port is a port.
      if (!where.socket.empty() && (!where.host.empty() || where.port != 0)) __builtin_trap();
      if (!where.socket.empty() && (where.socket[0] != '/' || where.socket.size() > SERVER_SOCKET_PATH_MAX))
        __builtin_trap();
      if (where.port < 0 || where.port > 65535 || (where.port != 0 && where.host.empty())) __builtin_trap();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
      __builtin_trap();  // a reason, on one line
    }
  }
  return 0;
}
