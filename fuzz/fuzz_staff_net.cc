// The staff network text from table staff, IPv4 or IPv6: any text the
// database holds.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/db/db_statements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  staffnetwork n;
  if (parse_staff_net(text.c_str(), 17, n)) {
    uint32_t inverse = ~ntohl(n.netmask);
    if ((inverse & (inverse + 1)) != 0) __builtin_trap();  // always a prefix mask
  }
  staffnetwork6 n6;
  if (parse_staff_net6(text.c_str(), 17, n6)) {
    // A network holds its own number, and its mask is its prefix.
    if (!on_ipv6_net(n6.net.number, n6.net) || !(n6.net.mask == ipv6_prefix_mask(n6.net.prefix))) __builtin_trap();
  }
  return 0;
}
