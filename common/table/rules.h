// The accounting rules of both agents: one key and the configuration in, a
// verdict out. The rules, in their order: the host-list counter, the served
// networks ("segment"), local traffic under "ignoremask", the ignored
// networks ("ignorenet" unless "dontignore"), the protocol counters, and the
// alternation that lets only every second key through to the table (unless
// the configuration switches it off: then every key that passed goes). The
// stage counts into the statistics record it is given and writes the debug
// line of an ignored network; it allocates nothing and makes no system call
// (that debug line aside, when its level is on).
//
// An IPv6 key (apply6) meets the same rules with the IPv6 networks of the
// configuration and "ignoremask6", and an alternation of its own, so that
// IPv6 traffic never changes which IPv4 keys are registered. The host list
// holds IPv4 hosts only: an IPv6 key is compared with none of them.
#pragma once

#include <cstdint>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/table/traffic_key.h"
#include "common/table/traffic_table.h"

// When the alternation takes its turn. tolleth turns it for every readable
// IPv4 frame, before any rule has looked at it; tollflow only for a record
// that passed every rule. Which keys reach the table depends on it. An
// sFlow sample stands for its sampling rate's packets and is never seen
// twice: its rules never alternate, whatever the configuration says.
enum class alternation_turn : uint8_t { every_key, passed_only, never };

enum class rules_verdict : uint8_t {
  not_served,  // neither end in a served network: dropped, no counter
  local,       // both ends alike under ignoremask: dropped, counted in local
  netignored,  // an ignored network without an exemption: dropped, in netignored
  skipped,     // passed and counted, but not its turn in the alternation
  registered,  // passed and counted, and its turn: it goes to the table
};

struct rules_outcome {
  rules_verdict verdict;
  short dir;  // 1 when the source lies in a served network, else 0
};

class accounting_rules {
 public:
  explicit constexpr accounting_rules(alternation_turn turn) : turn_(turn) {}

  // Judges one key under conf and counts it into stats.
  [[gnu::always_inline]] inline rules_outcome apply(const traffic_key& key, const config& conf,
                                                   statistics& stats);
  // The same for an IPv6 key. ICMPv6 counts as ICMP.
  rules_outcome apply6(const traffic_key6& key, const config& conf, statistics& stats);
  // The ladder of both, over the family's networks (ipv4_rules_family,
  // ipv6_rules_family below) with the family's alternation flag.
  template <typename family, typename key_type>
  [[gnu::always_inline]] inline rules_outcome ladder(int& order, const key_type& key, const config& conf,
                                                     statistics& stats);

  // The alternation flag: 1 at start, negated at each turn; a key is
  // registered when its turn leaves it at 1. It lives as long as its agent,
  // across configuration rereads and capture reopens; tests set it (-1 makes
  // the next turn the registered one). While the configuration has the
  // alternation off, no key turns it: it stands where it was, and a reread
  // that switches it back on goes on from there.
  int order() const { return order_; }
  void set_order(int value) { order_ = value < 0 ? -1 : 1; }
  // Whether the alternation can let through the IPv4 key whose turn comes
  // after turns_before other keys' turns, for a look-ahead that asks before
  // those turns are taken: false only when the alternation turns for every
  // key and that turn will be a skipped one. The other rules are not asked.
  bool alternation_may_register(const config& conf, unsigned turns_before) const {
    if (!conf.alternation || turn_ != alternation_turn::every_key) return true;
    return (turns_before % 2 == 0 ? -order_ : order_) == 1;
  }
  // The IPv6 keys' flag, alike.
  int order6() const { return order6_; }
  void set_order6(int value) { order6_ = value < 0 ? -1 : 1; }

 private:
  static void log_netignored(uint32_t src, uint32_t dst);
  static void log_netignored(const ipv6_address& src, const ipv6_address& dst);

  alternation_turn turn_;
  int order_ = 1;
  int order6_ = 1;
};

// What the ladder asks of an address family: its networks in the
// configuration, its local rule, the protocol number its ICMP has, the host
// list's counter (IPv4 only) and the debug line of an ignored network.
struct ipv4_rules_family {
  using address = uint32_t;
  static constexpr uint8_t ICMP = 1;
  static bool served(address a, const config& c) { return onnetlist(a, c.segment) != 0; }
  static bool local(address s, address d, const config& c) {
    return (s & c.ignoremask) == (d & c.ignoremask);
  }
  static bool ignored(address a, const config& c) { return onnetlist(a, c.ignorenet) != 0; }
  static bool exempt(address a, const config& c) { return onnetlist(a, c.dontignore) != 0; }
  // Host-list counter: each entry compared without a match counts as
  // ignored, up to the first entry naming either address. The key goes on
  // in any case.
  static void count_host_list(address s, address d, const config& c, statistics& stats) {
    for (const mon_host_struct& host : c.hostlist) {
      if (host.ipaddr == s || host.ipaddr == d) break;
      ++stats.ignored;
    }
  }
};

struct ipv6_rules_family {
  using address = ipv6_address;
  static constexpr uint8_t ICMP = 58;
  static bool served(const address& a, const config& c) { return on_ipv6_netlist(a, c.segment6); }
  // Without ignoremask6, a host to itself (::1 to ::1 on a loopback
  // capture) is local, as under IPv4's default mask.
  static bool local(const address& s, const address& d, const config& c) {
    return c.ignoremask6 >= 0 ? same_under_mask(s, d, c.ignoremask6_bits) : s == d;
  }
  static bool ignored(const address& a, const config& c) { return on_ipv6_netlist(a, c.ignorenet6); }
  static bool exempt(const address& a, const config& c) { return on_ipv6_netlist(a, c.dontignore6); }
  static void count_host_list(const address&, const address&, const config&, statistics&) {}
};

// The ladder itself, once for both families, with the family's own
// alternation flag. It runs for every frame and every flow record: it is
// always inlined, so that each agent's road compiles into one function. Left
// to itself the compiler keeps a call here, which costs a captured frame a
// few percent.
template <typename family, typename key_type>
[[gnu::always_inline]] inline rules_outcome accounting_rules::ladder(int& order, const key_type& key,
                                                                   const config& conf, statistics& stats) {
  const bool alternating = conf.alternation && turn_ != alternation_turn::never;
  if (turn_ == alternation_turn::every_key && alternating) order = -order;

  const typename family::address& src = key.src;
  const typename family::address& dst = key.dst;
  family::count_host_list(src, dst, conf, stats);

  const bool src_served = family::served(src, conf);
  if (!src_served && !family::served(dst, conf)) return {rules_verdict::not_served, 0};
  const short dir = src_served ? 1 : 0;

  if (family::local(src, dst, conf)) {
    ++stats.local;
    return {rules_verdict::local, dir};
  }

  if ((family::ignored(src, conf) || family::ignored(dst, conf)) && !family::exempt(src, conf) &&
      !family::exempt(dst, conf)) {
    if (debug_level() & DBG_IGN) log_netignored(src, dst);
    ++stats.netignored;
    return {rules_verdict::netignored, dir};
  }

  ++stats.ip;
  {
    const bool udp = key.proto == 17, tcp = key.proto == 6, icmp = key.proto == family::ICMP;
    stats.ip_udp += udp;
    stats.ip_tcp += tcp;
    stats.ip_icmp += icmp;
    stats.ip_other += !(udp | tcp | icmp);
  }

  if (!alternating) return {rules_verdict::registered, dir};
  if (turn_ == alternation_turn::passed_only) order = -order;
  return {order == 1 ? rules_verdict::registered : rules_verdict::skipped, dir};
}

inline rules_outcome accounting_rules::apply(const traffic_key& key, const config& conf,
                                             statistics& stats) {
  return ladder<ipv4_rules_family>(order_, key, conf, stats);
}
