// The staff network text from table staff: any text the database holds.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/db_statements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  staffnetwork n;
  if (parse_staff_net(text.c_str(), 17, n)) {
    uint32_t inverse = ~ntohl(n.netmask);
    if ((inverse & (inverse + 1)) != 0) __builtin_trap();  // always a prefix mask
  }
  return 0;
}
