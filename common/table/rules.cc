/*
 * Writes the debug line of an ignored network for either address family, and instantiates the
 * shared rule ladder for IPv6 keys.
 */
#include "common/table/rules.h"

#include <cstring>

#include "common/base/ipv4_text.h"

void accounting_rules::log_netignored(uint32_t src, uint32_t dst) {
  // intoa has one static buffer: keep the source's text before the second call.
  char from[18];
  std::strcpy(from, intoa(src));
  dbg_write(DBG_IGN, "netignored: %s -> %s\n", from, intoa(dst));
}

// Each address is written into its own buffer, so neither conversion overwrites the other's text.
void accounting_rules::log_netignored(const ipv6_address& src, const ipv6_address& dst) {
  char from[IPV6_TEXT_SIZE], to[IPV6_TEXT_SIZE];
  ipv6_text(src, from);
  ipv6_text(dst, to);
  dbg_write(DBG_IGN, "netignored: %s -> %s\n", from, to);
}

rules_outcome accounting_rules::apply6(const traffic_key6& key, const config& conf, statistics& stats) {
  // The ladder negates order6_ through a reference, so the turn carries over to the next IPv6 key.
  return ladder<ipv6_rules_family>(order6_, key, conf, stats);
}
