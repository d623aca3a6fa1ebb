#include "common/rules.h"

#include <cstring>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/traffic_table.h"

namespace {

constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

// Host-list counter: each entry compared without a match counts as ignored,
// up to the first entry naming either address. The key goes on in any case.
inline void count_hostlist(const config& conf, uint32_t src, uint32_t dst, statistics& stats) {
  for (const mon_host_struct& host : conf.hostlist) {
    if (host.ipaddr == src || host.ipaddr == dst) return;
    ++stats.ignored;
  }
}

inline bool ignored_network(const config& conf, uint32_t src, uint32_t dst) {
  return (onnetlist(src, conf.ignorenet) || onnetlist(dst, conf.ignorenet)) &&
         !onnetlist(src, conf.dontignore) && !onnetlist(dst, conf.dontignore);
}

}  // namespace

rules_outcome accounting_rules::apply(const traffic_key& key, const config& conf,
                                      statistics& stats) {
  if (turn_ == alternation_turn::every_key) order_ = -order_;

  const uint32_t src = key.src;
  const uint32_t dst = key.dst;
  if (!conf.hostlist.empty()) count_hostlist(conf, src, dst, stats);

  const int src_served = onnetlist(src, conf.segment);
  if (!src_served && !onnetlist(dst, conf.segment)) return {rules_verdict::not_served, 0};
  const short dir = src_served ? 1 : 0;

  if ((src & conf.ignoremask) == (dst & conf.ignoremask)) {
    ++stats.local;
    return {rules_verdict::local, dir};
  }

  if (ignored_network(conf, src, dst)) {
    if (debug_level & DBG_IGN) {
      // intoa has one static buffer: keep the source's text before the second call.
      char from[18];
      std::strcpy(from, intoa(src));
      dbg_write(DBG_IGN, "netignored: %s -> %s\n", from, intoa(dst));
    }
    ++stats.netignored;
    return {rules_verdict::netignored, dir};
  }

  ++stats.ip;
  switch (key.proto) {
    case PROTO_UDP: ++stats.ip_udp; break;
    case PROTO_TCP: ++stats.ip_tcp; break;
    case PROTO_ICMP: ++stats.ip_icmp; break;
    default: ++stats.ip_other; break;
  }

  if (turn_ == alternation_turn::passed_only) order_ = -order_;
  return {order_ == 1 ? rules_verdict::registered : rules_verdict::skipped, dir};
}
