/*
 * Judges one IPv6 key at a time and writes the debug lines for ignored networks. apply6 returns at
 * the first rule that drops the key, so a key adds either to one drop counter or to ip and one
 * protocol counter, if to anything. The sign order6_ carries over from one key to the next.
 */
#include "common/rules.h"

#include <cstring>

void accounting_rules::log_netignored(uint32_t src, uint32_t dst) {
  // intoa has one static buffer: keep the source's text before the second call.
  char from[18];
  std::strcpy(from, intoa(src));
  dbg_write(DBG_IGN, "netignored: %s -> %s\n", from, intoa(dst));
}

void accounting_rules::log_netignored6(const ipv6_address& src, const ipv6_address& dst) {
  char from[IPV6_TEXT_SIZE], to[IPV6_TEXT_SIZE];
  ipv6_text(src, from);
  ipv6_text(dst, to);
  dbg_write(DBG_IGN, "netignored: %s -> %s\n", from, to);
}

rules_outcome accounting_rules::apply6(const traffic_key6& key, const config& conf, statistics& stats) {
  const bool alternating = conf.alternation;
  // Under every_key, keys that a rule drops use up turns too: from 1, the first key flips the sign
  // to -1 and is skipped even if it passes.
  if (turn_ == alternation_turn::every_key && alternating) order6_ = -order6_;

  const ipv6_address& src = key.src;
  const ipv6_address& dst = key.dst;
  const bool src_served = on_ipv6_netlist(src, conf.segment6);
  if (!src_served && !on_ipv6_netlist(dst, conf.segment6)) return {rules_verdict::not_served, 0};
  const short dir = src_served ? 1 : 0;

  if (conf.ignoremask6 >= 0 && same_under_mask(src, dst, conf.ignoremask6_bits)) {
    ++stats.local;
    return {rules_verdict::local, dir};
  }

  // An exemption at either end keeps the key, even when the other end is ignored.
  if ((on_ipv6_netlist(src, conf.ignorenet6) || on_ipv6_netlist(dst, conf.ignorenet6)) &&
      !on_ipv6_netlist(src, conf.dontignore6) && !on_ipv6_netlist(dst, conf.dontignore6)) {
    if (debug_level & DBG_IGN) log_netignored6(src, dst);
    ++stats.netignored;
    return {rules_verdict::netignored, dir};
  }

  ++stats.ip;
  switch (key.proto) {
    case 17: ++stats.ip_udp; break;
    case 6: ++stats.ip_tcp; break;
    case 58: ++stats.ip_icmp; break;
    default: ++stats.ip_other; break;
  }

  if (!alternating) return {rules_verdict::registered, dir};
  if (turn_ == alternation_turn::passed_only) order6_ = -order6_;
  return {order6_ == 1 ? rules_verdict::registered : rules_verdict::skipped, dir};
}
