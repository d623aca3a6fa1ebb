#include "common/rules.h"

#include <cstring>

void accounting_rules::log_netignored(uint32_t src, uint32_t dst) {
  // intoa has one static buffer: keep the source's text before the second call.
  char from[18];
  std::strcpy(from, intoa(src));
  dbg_write(DBG_IGN, "netignored: %s -> %s\n", from, intoa(dst));
}
