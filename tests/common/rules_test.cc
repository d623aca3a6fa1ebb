#include "common/table/rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/table/traffic_table.h"
#include "tests/support/debug_output.h"

namespace {

uint32_t addr(const char* dotted) { return inet_addr(dotted); }
ipnetwork net(const char* number, const char* mask) { return {addr(number), addr(mask)}; }

// The protocol decides which counter moves besides ip: 6 is tcp, 17 udp and 1 icmp, while 0 and 47
// in the cases below land in other. Ports and size are fixed, since no expected verdict varies
// with them.
traffic_key key(const char* src, const char* dst, uint8_t proto = 6) {
  traffic_key k;
  k.src = addr(src);
  k.dst = addr(dst);
  k.proto = proto;
  k.srcport = 1234;
  k.dstport = 80;
  k.size = 100;
  return k;
}

// The counters the rules change, as one comparable value.
struct counts {
  // The zero defaults let a case name just the counters it expects to move. {.ip = 1, .tcp = 1}
  // also demands that the other six stay at 0, because the comparison covers the whole struct.
  uint64_t ignored = 0, netignored = 0, local = 0, ip = 0, udp = 0, tcp = 0, icmp = 0, other = 0;
  bool operator==(const counts&) const = default;
};

// The values meet the fields by position, and the fields share one type, so a swapped pair would
// still compile. Keep this list in the order of counts: udp before tcp, then icmp and other.
counts of(const statistics& s) {
  return {s.ignored, s.netignored, s.local,   s.ip,
          s.ip_udp,  s.ip_tcp,     s.ip_icmp, s.ip_other};
}

// GoogleTest finds this operator through the namespace of counts and prints both sides of a failed
// comparison with it. A counter added to counts belongs here too, or a mismatch in it would print
// two lines that look equal.
std::ostream& operator<<(std::ostream& os, const counts& c) {
  return os << "{ignored " << c.ignored << " netignored " << c.netignored << " local " << c.local
            << " ip " << c.ip << " udp " << c.udp << " tcp " << c.tcp << " icmp " << c.icmp
            << " other " << c.other << "}";
}

// Verdicts are compared through these words, so that a failure shows "local" against "skipped" and
// not two bare values. A new verdict needs its own case: without one it reads "?", and two such
// verdicts would compare equal.
const char* name(rules_verdict v) {
  switch (v) {
    case rules_verdict::not_served: return "not served";
    case rules_verdict::local: return "local";
    case rules_verdict::netignored: return "netignored";
    case rules_verdict::skipped: return "skipped";
    case rules_verdict::registered: return "registered";
  }
  return "?";
}

// The served networks of every case unless it sets its own.
config base_config() {
  config c;
  // What is not set here keeps the defaults of config. The tests lean on two of them: the
  // alternation is on, and ignoremask makes a key local when both addresses are the same.
  c.segment = {net("10.0.0.0", "255.0.0.0")};
  return c;
}

// One row of the table. setup edits the base configuration before the key is judged, dir is
// expected in the outcome even where the key is dropped, and moved is held against counters that
// start at zero.
struct rule_case {
  const char* what;
  std::function<void(config&)> setup;
  traffic_key in;
  rules_verdict verdict;  // with the alternation at the registered turn
  short dir;
  counts moved;
};

// One key judged alone, at the turn that registers it: the verdict, the
// direction and the counters. Both ways of turning the alternation agree on
// everything but the turn itself.
TEST(AccountingRules, EachRuleOnOneKey) {
  auto none = [](config&) {};
  // Rows that meet two rules pin down which one wins: an unserved key does not count as
  // netignored, and local beats ignorenet. The ignored counter grows by one for each host list
  // entry passed before one names either end: three strangers give 3, a match at the second entry
  // gives 1, at the first 0. That count is kept even for keys dropped as not served or local. A
  // served source gives direction 1, also when both ends are served.
  const rule_case cases[] = {
      {"no segment at all", [](config& c) { c.segment.clear(); }, key("10.0.0.1", "8.8.8.8"),
       rules_verdict::not_served, 0, {}},
      {"neither end served", none, key("8.8.8.8", "1.1.1.1"), rules_verdict::not_served, 0, {}},
      {"from a served network: direction 1", none, key("10.0.0.1", "8.8.8.8"),
       rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"towards a served network: direction 0", none, key("8.8.8.8", "10.0.0.1", 17),
       rules_verdict::registered, 0, {.ip = 1, .udp = 1}},
      {"both ends served: direction 1", none, key("10.0.0.1", "10.0.0.2", 1),
       rules_verdict::registered, 1, {.ip = 1, .icmp = 1}},
      {"served by the second network of the list",
       [](config& c) { c.segment.push_back(net("192.168.0.0", "255.255.0.0")); },
       key("8.8.8.8", "192.168.4.4", 47), rules_verdict::registered, 0, {.ip = 1, .other = 1}},
      {"protocol 0 counts as other", none, key("10.0.0.1", "8.8.8.8", 0), rules_verdict::registered,
       1, {.ip = 1, .other = 1}},
      {"local under the default mask: source is destination", none, key("10.1.2.3", "10.1.2.3"),
       rules_verdict::local, 1, {.local = 1}},
      {"same /24 is not local under the default mask", none, key("10.1.2.3", "10.1.2.9"),
       rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"ignoremask 255.255.255.0 makes the /24 local",
       [](config& c) { c.ignoremask = addr("255.255.255.0"); }, key("10.1.2.3", "10.1.2.9"),
       rules_verdict::local, 1, {.local = 1}},
      {"local towards a served network keeps direction 0",
       [](config& c) { c.ignoremask = addr("0.0.0.0"); }, key("8.8.8.8", "10.0.0.1"),
       rules_verdict::local, 0, {.local = 1}},
      {"ignorenet on the source", [](config& c) { c.ignorenet = {net("10.9.0.0", "255.255.0.0")}; },
       key("10.9.1.1", "8.8.8.8"), rules_verdict::netignored, 1, {.netignored = 1}},
      {"ignorenet on the destination",
       [](config& c) { c.ignorenet = {net("8.8.8.0", "255.255.255.0")}; },
       key("10.9.1.1", "8.8.8.8"), rules_verdict::netignored, 1, {.netignored = 1}},
      {"dontignore on the other end overrules ignorenet",
       [](config& c) {
         c.ignorenet = {net("10.9.0.0", "255.255.0.0")};
         c.dontignore = {net("8.8.8.0", "255.255.255.0")};
       },
       key("10.9.1.1", "8.8.8.8"), rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"dontignore on the same end overrules ignorenet",
       [](config& c) {
         c.ignorenet = {net("10.9.0.0", "255.255.0.0")};
         c.dontignore = {net("10.9.1.0", "255.255.255.0")};
       },
       key("8.8.8.8", "10.9.1.1", 17), rules_verdict::registered, 0, {.ip = 1, .udp = 1}},
      {"local wins over ignorenet",
       [](config& c) {
         c.ignoremask = addr("255.0.0.0");
         c.ignorenet = {net("10.0.0.0", "255.255.0.0")};
       },
       key("10.0.0.1", "10.9.0.1"), rules_verdict::local, 1, {.local = 1}},
      {"an ignored network that no segment serves is not served",
       [](config& c) { c.ignorenet = {net("8.8.8.0", "255.255.255.0")}; },
       key("8.8.8.8", "1.1.1.1"), rules_verdict::not_served, 0, {}},
      {"host list of three entries, none matching",
       [](config& c) { c.hostlist = {{addr("1.1.1.1")}, {addr("1.1.1.2")}, {addr("1.1.1.3")}}; },
       key("10.0.0.1", "8.8.8.8", 17), rules_verdict::registered, 1,
       {.ignored = 3, .ip = 1, .udp = 1}},
      {"host list walk ends at the entry naming the destination",
       [](config& c) { c.hostlist = {{addr("1.1.1.1")}, {addr("8.8.8.8")}, {addr("1.1.1.3")}}; },
       key("10.0.0.1", "8.8.8.8"), rules_verdict::registered, 1, {.ignored = 1, .ip = 1, .tcp = 1}},
      {"host list match at the first entry adds nothing",
       [](config& c) { c.hostlist = {{addr("10.0.0.1")}, {addr("1.1.1.2")}}; },
       key("10.0.0.1", "8.8.8.8"), rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"host list counts a key that no segment serves",
       [](config& c) { c.hostlist = {{addr("1.1.1.1")}, {addr("1.1.1.2")}}; },
       key("8.8.8.8", "9.9.9.9"), rules_verdict::not_served, 0, {.ignored = 2}},
      {"host list counts a local key",
       [](config& c) { c.hostlist = {{addr("1.1.1.1")}}; }, key("10.0.0.1", "10.0.0.1"),
       rules_verdict::local, 1, {.ignored = 1, .local = 1}},
  };
  for (alternation_turn turn : {alternation_turn::every_key, alternation_turn::passed_only}) {
    for (const rule_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (turn == alternation_turn::every_key ? " (every key)" : " (passed only)"));
      // Configuration, statistics and rules are made anew for each row, so neither a setup change
      // nor a turn of the flag reaches the next one.
      config conf = base_config();
      c.setup(conf);
      statistics stats{};
      accounting_rules rules(turn);
      // From -1 the first turn gives 1, so a key that passes is registered. From the starting
      // value of 1 it would be skipped, and the rule under test would be hidden behind the
      // alternation.
      rules.set_order(-1);
      const rules_outcome got = rules.apply(c.in, conf, stats);
      EXPECT_STREQ(name(got.verdict), name(c.verdict));
      EXPECT_EQ(got.dir, c.dir);
      EXPECT_EQ(of(stats), c.moved);
      const bool passed =
          c.verdict == rules_verdict::registered || c.verdict == rules_verdict::skipped;
      // With a local key the flag ends at 1 under every_key, because the drop turned it, and stays
      // at -1 under passed_only.
      const bool turned = turn == alternation_turn::every_key || passed;
      EXPECT_EQ(rules.order(), turned ? 1 : -1);
      // Counters outside counts that the rules must leave alone, added up so that one check covers
      // the three.
      EXPECT_EQ(stats.dropped + stats.unenc + stats.notdev, 0u);
    }
  }
}

// Which keys of a sequence are registered: with every key turning the
// alternation, a dropped key takes a turn; with only passed keys turning it,
// it does not. The counters are the same either way.
TEST(AccountingRules, AlternationTurnsByTheAgentsRule) {
  const config conf = base_config();
  const traffic_key served = key("10.0.0.1", "8.8.8.8");
  const traffic_key outside = key("8.8.8.8", "9.9.9.9");
  const traffic_key local = key("10.0.0.1", "10.0.0.1");
  using v = rules_verdict;
  // With an outside key first, every_key runs the flag 1, -1, 1, -1, 1, so the served keys are
  // registered, skipped, registered. Under passed_only the outside key leaves it at 1 and the
  // served keys turn it to -1, 1, -1: skipped, registered, skipped. Two drops in a row bring the
  // flag back to where it was, which is why both lists of the last case agree.
  struct {
    const char* what;
    std::vector<traffic_key> sequence;
    std::vector<v> every_key;
    std::vector<v> passed_only;
  } cases[] = {
      {"served keys alone: every second", {served, served, served, served},
       {v::skipped, v::registered, v::skipped, v::registered},
       {v::skipped, v::registered, v::skipped, v::registered}},
      {"an outside key first", {outside, served, served, served},
       {v::not_served, v::registered, v::skipped, v::registered},
       {v::not_served, v::skipped, v::registered, v::skipped}},
      {"a local key in between", {served, local, served, served},
       {v::skipped, v::local, v::skipped, v::registered},
       {v::skipped, v::local, v::registered, v::skipped}},
      {"two dropped keys in between", {served, outside, local, served},
       {v::skipped, v::not_served, v::local, v::registered},
       {v::skipped, v::not_served, v::local, v::registered}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (alternation_turn turn : {alternation_turn::every_key, alternation_turn::passed_only}) {
      const bool every = turn == alternation_turn::every_key;
      SCOPED_TRACE(every ? "every key" : "passed only");
      accounting_rules rules(turn);
      EXPECT_EQ(rules.order(), 1) << "the flag a new stage starts with";
      statistics stats{};
      const std::vector<v>& want = every ? c.every_key : c.passed_only;
      // Fatal, since a shorter list of expectations would be indexed past its end in the loop
      // below.
      ASSERT_EQ(want.size(), c.sequence.size());
      for (size_t i = 0; i < c.sequence.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(name(rules.apply(c.sequence[i], conf, stats).verdict), name(want[i]));
      }
    }
  }
}

// A look-ahead asks, before the turns of the keys ahead of a key are taken,
// whether the alternation can let that key through: for the every-key turn it
// knows; with the alternation off, or turned only by passed keys, it cannot
// say no.
TEST(AccountingRules, AlternationLookAheadForetellsTheTurn) {
  const traffic_key served = key("10.0.0.1", "8.8.8.8");
  const traffic_key outside = key("8.8.8.8", "9.9.9.9");
  for (bool alternating : {true, false}) {
    for (alternation_turn turn : {alternation_turn::every_key, alternation_turn::passed_only}) {
      for (int start : {1, -1}) {
        // Four distances try odd and even counts twice. Under every_key from 1, nothing ahead
        // turns the flag to -1 for the served key, so the forecast is no; one key ahead makes it
        // -1, then 1, so the forecast is yes. From -1 the answers swap.
        for (int ahead = 0; ahead < 4; ++ahead) {
          SCOPED_TRACE(std::string(alternating ? "on" : "off") +
                       (turn == alternation_turn::every_key ? ", every key" : ", passed only") + ", from " +
                       std::to_string(start) + ", " + std::to_string(ahead) + " ahead");
          config conf = base_config();
          conf.alternation = alternating;
          accounting_rules rules(turn);
          rules.set_order(start);
          // The forecast has to be asked for before the keys ahead are applied. Afterwards the
          // flag has already moved, and the same keys would be counted a second time.
          const bool foretold = rules.alternation_may_register(conf, ahead);
          statistics stats{};
          // The keys ahead: outside keys, which every-key turns count too.
          const traffic_key& before = turn == alternation_turn::every_key ? outside : served;
          // Under passed_only outside keys would not move the flag, so served keys stand ahead
          // there and the forecast meets both outcomes.
          for (int i = 0; i < ahead; ++i) rules.apply(before, conf, stats);
          const bool registered = rules.apply(served, conf, stats).verdict == rules_verdict::registered;
          // The rule common to the modes is one-way: a no must be right. A yes is no promise with
          // passed_only, where from 1 with nothing ahead the served key is skipped all the same.
          if (!foretold) {
            EXPECT_FALSE(registered) << "a key foretold as skipped was registered";
          }
          if (alternating && turn == alternation_turn::every_key) {
            EXPECT_EQ(foretold, registered);
          } else {
            EXPECT_TRUE(foretold);
          }
        }
      }
    }
  }
}

// With the alternation off every key that passes the rules is registered,
// whichever way the agent turns it and wherever the flag stands; the drops
// and the counters are those of the alternation on, and no key moves the flag.
TEST(AccountingRules, AlternationOffRegistersEveryPassedKey) {
  config conf = base_config();
  conf.alternation = false;
  const traffic_key served = key("10.0.0.1", "8.8.8.8");
  const traffic_key inbound = key("8.8.8.8", "10.0.0.1", 17);
  const traffic_key outside = key("8.8.8.8", "9.9.9.9");
  const traffic_key local = key("10.0.0.1", "10.0.0.1");
  using v = rules_verdict;
  // Two served keys follow each other at both ends of the sequence, where an active alternation
  // would skip one of the two. The drops in between show that switching it off lets no unserved or
  // local key through.
  const std::vector<traffic_key> sequence = {served, served, outside, inbound, local, served, served};
  const std::vector<v> want = {v::registered, v::registered, v::not_served, v::registered,
                               v::local,      v::registered, v::registered};
  for (alternation_turn turn : {alternation_turn::every_key, alternation_turn::passed_only}) {
    for (int start : {1, -1}) {
      SCOPED_TRACE(std::string(turn == alternation_turn::every_key ? "every key" : "passed only") +
                   " from " + std::to_string(start));
      accounting_rules rules(turn);
      rules.set_order(start);
      statistics stats{};
      for (size_t i = 0; i < sequence.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(name(rules.apply(sequence[i], conf, stats).verdict), name(want[i]));
      }
      EXPECT_EQ(rules.order(), start) << "the flag stands still while the alternation is off";
      // Four served keys give tcp 4 and the inbound key of protocol 17 gives udp 1, together ip 5.
      // The outside key moves none of these counters. The extra parentheses keep the commas of the
      // braced list from splitting the macro arguments.
      EXPECT_EQ(of(stats), (counts{.local = 1, .ip = 5, .udp = 1, .tcp = 4}));
    }
  }
}

// A reread switches the alternation from the next key on. Off, the flag stands
// where the last key left it; back on, the alternation goes on from there.
TEST(AccountingRules, SwitchingTheAlternationKeepsItsPlace) {
  const traffic_key served = key("10.0.0.1", "8.8.8.8");
  const traffic_key outside = key("8.8.8.8", "9.9.9.9");
  config on = base_config();
  // The rules object is handed one configuration or the other with each key, so the place in the
  // alternation has to live in that object and not in the configuration.
  config off = base_config();
  off.alternation = false;
  using v = rules_verdict;
  struct step {
    const config* conf;
    traffic_key in;
    v verdict;
  };
  // The first key turns the flag from 1 to -1, and the three keys judged with the alternation off
  // leave it there. The fifth key turns it to 1 and is registered, the sixth is skipped, the
  // seventh registered. Had the off keys turned it under every_key, it would stand at 1 and the
  // fifth key would be skipped.
  const std::vector<step> steps = {
      {&on, served, v::skipped},     {&off, served, v::registered}, {&off, outside, v::not_served},
      {&off, served, v::registered}, {&on, served, v::registered},  {&on, served, v::skipped},
      {&on, served, v::registered},
  };
  for (alternation_turn turn : {alternation_turn::every_key, alternation_turn::passed_only}) {
    SCOPED_TRACE(turn == alternation_turn::every_key ? "every key" : "passed only");
    accounting_rules rules(turn);
    statistics stats{};
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(name(rules.apply(steps[i].in, *steps[i].conf, stats).verdict), name(steps[i].verdict));
    }
  }
}

// Two stages keep two alternations: one agent's keys never shift the other's.
TEST(AccountingRules, EachStageHasItsOwnAlternation) {
  const config conf = base_config();
  // Both stages add to the same statistics, so what they keep apart is the flag.
  statistics stats{};
  accounting_rules first(alternation_turn::every_key);
  accounting_rules second(alternation_turn::every_key);
  first.apply(key("10.0.0.1", "8.8.8.8"), conf, stats);
  EXPECT_EQ(first.order(), -1);
  EXPECT_EQ(second.order(), 1);
  // Had the first stage moved this flag to -1 as well, the turn here would give 1 and the verdict
  // would be registered.
  EXPECT_EQ(second.apply(key("10.0.0.1", "8.8.8.8"), conf, stats).verdict, rules_verdict::skipped);
}

// The ignored network holds the destination of the first key and the source of the second, and the
// counter rises both times. The log line depends on the debug level, the count does not: with
// DBG_IGN off, netignored still goes from 1 to 2.
TEST(AccountingRules, IgnoredNetworkIsLoggedWithBothAddresses) {
  config conf = base_config();
  conf.ignorenet = {net("8.8.0.0", "255.255.0.0")};
  accounting_rules rules(alternation_turn::every_key);
  statistics stats{};
  std::string log = test_support::debug_output(
      DBG_IGN, [&] { rules.apply(key("10.0.0.1", "8.8.4.4"), conf, stats); });
  EXPECT_NE(log.find("[IGN  ] netignored: 10.0.0.1 -> 8.8.4.4\n"), std::string::npos) << log;
  EXPECT_EQ(stats.netignored, 1u);
  // Other levels on, IGN off: no line.
  log = test_support::debug_output(DBG_MISC | DBG_ERROR,
                                   [&] { rules.apply(key("8.8.4.4", "10.0.0.1"), conf, stats); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(stats.netignored, 2u);
}

}  // namespace

namespace {

// EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A mistyped
// network fails the test and names its text.
ipv6_network net6(const char* cidr) {
  ipv6_network n;
  EXPECT_EQ(parse_ipv6_network(cidr, n), ipv6_network_reading::ok) << cidr;
  return n;
}

traffic_key6 key6(const char* src, const char* dst, uint8_t proto = 6) {
  traffic_key6 k;
  EXPECT_TRUE(parse_ipv6_address(src, k.src)) << src;
  EXPECT_TRUE(parse_ipv6_address(dst, k.dst)) << dst;
  k.proto = proto;
  k.srcport = 1234;
  k.dstport = 443;
  k.size = 100;
  return k;
}

config base_config6() {
  config c = base_config();
  c.segment6 = {net6("2001:db8::/32")};
  return c;
}

// The shape of rule_case with a key for apply6. The expectations use the same counts, since both
// families add to the same counters.
struct rule_case6 {
  const char* what;
  std::function<void(config&)> setup;
  traffic_key6 in;
  rules_verdict verdict;
  short dir;
  counts moved;
};

// The prefix length and the mask made from it are separate fields and have to change together.
// Prefix 0 is a real mask under which any two addresses match, unlike a setting left unset, under
// which not even equal ones do.
void set_ignoremask6(config& c, int prefix) {
  c.ignoremask6 = prefix;
  c.ignoremask6_bits = ipv6_prefix_mask(prefix);
}

TEST(AccountingRules, EachRuleOnOneIpv6Key) {
  auto none = [](config&) {};
  const rule_case6 cases[] = {
      {"no IPv6 segment", [](config& c) { c.segment6.clear(); }, key6("2001:db8::1", "2001:4860::8888"),
       rules_verdict::not_served, 0, {}},
      {"neither end served", none, key6("2001:4860::1", "2001:4860::8888"), rules_verdict::not_served, 0, {}},
      {"from a served network: direction 1", none, key6("2001:db8::1", "2001:4860::8888"),
       rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"towards a served network: direction 0", none, key6("2001:4860::8888", "2001:db8::1", 17),
       rules_verdict::registered, 0, {.ip = 1, .udp = 1}},
      {"ICMPv6 counts as ICMP", none, key6("2001:db8::1", "2001:4860::8888", 58), rules_verdict::registered, 1,
       {.ip = 1, .icmp = 1}},
      {"protocol 1 in IPv6 counts as other", none, key6("2001:db8::1", "2001:4860::8888", 1),
       rules_verdict::registered, 1, {.ip = 1, .other = 1}},
      {"IPv4 served networks serve no IPv6 key",
       [](config& c) { c.segment6 = {net6("2001:db8:ffff::/48")}; }, key6("::ffff:10.0.0.1", "2001:4860::8888"),
       rules_verdict::not_served, 0, {}},
      {"without ignoremask6 one host to itself is local", none, key6("2001:db8::1", "2001:db8::1"),
       rules_verdict::local, 1, {.local = 1}},
      {"without ignoremask6 two hosts of one /64 are not local", none, key6("2001:db8::1", "2001:db8::2"),
       rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"ignoremask6 128: one host to itself is local", [](config& c) { set_ignoremask6(c, 128); },
       key6("2001:db8::1", "2001:db8::1"), rules_verdict::local, 1, {.local = 1}},
      {"ignoremask6 64: the same /64 is local", [](config& c) { set_ignoremask6(c, 64); },
       key6("2001:db8:0:1::1", "2001:db8:0:1:ffff::2"), rules_verdict::local, 1, {.local = 1}},
      {"ignoremask6 64: the next /64 is not", [](config& c) { set_ignoremask6(c, 64); },
       key6("2001:db8:0:1::1", "2001:db8:0:2::1"), rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"ignoremask6 0: everything served is local", [](config& c) { set_ignoremask6(c, 0); },
       key6("2001:4860::8888", "2001:db8::1"), rules_verdict::local, 0, {.local = 1}},
      {"the IPv4 ignoremask does not reach IPv6", [](config& c) { c.ignoremask = 0; },
       key6("2001:db8::1", "2001:4860::8888"), rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"ignorenet on the destination", [](config& c) { c.ignorenet6 = {net6("2001:4860::/32")}; },
       key6("2001:db8::1", "2001:4860::8888"), rules_verdict::netignored, 1, {.netignored = 1}},
      {"dontignore overrules ignorenet",
       [](config& c) {
         c.ignorenet6 = {net6("2001:4860::/32")};
         c.dontignore6 = {net6("2001:4860::8888/128")};
       },
       key6("2001:4860::8888", "2001:db8::1", 17), rules_verdict::registered, 0, {.ip = 1, .udp = 1}},
      {"IPv4 ignored networks do not reach IPv6", [](config& c) { c.ignorenet = {net("0.0.0.0", "0.0.0.0")}; },
       key6("2001:db8::1", "2001:4860::8888"), rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
      {"the IPv4 host list is not walked for an IPv6 key",
       [](config& c) { c.hostlist = {{addr("1.1.1.1")}, {addr("1.1.1.2")}}; }, key6("2001:db8::1", "2001:4860::8888"),
       rules_verdict::registered, 1, {.ip = 1, .tcp = 1}},
  };
  for (alternation_turn turn : {alternation_turn::every_key, alternation_turn::passed_only}) {
    for (const rule_case6& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (turn == alternation_turn::every_key ? " (every key)" : " (passed only)"));
      config conf = base_config6();
      c.setup(conf);
      statistics stats{};
      accounting_rules rules(turn);
      rules.set_order6(-1);
      const rules_outcome got = rules.apply6(c.in, conf, stats);
      EXPECT_STREQ(name(got.verdict), name(c.verdict));
      EXPECT_EQ(got.dir, c.dir);
      EXPECT_EQ(of(stats), c.moved);
      const bool passed = c.verdict == rules_verdict::registered || c.verdict == rules_verdict::skipped;
      const bool turned = turn == alternation_turn::every_key || passed;
      EXPECT_EQ(rules.order6(), turned ? 1 : -1);
      EXPECT_EQ(rules.order(), 1);  // the IPv4 alternation never moves
    }
  }
}

// IPv4 and IPv6 keys interleaved: the IPv4 keys registered are those the
// IPv4 keys alone would give, in both ways of turning and with the
// alternation off.
TEST(AccountingRules, Ipv6KeysNeverMoveTheIpv4Alternation) {
  for (alternation_turn turn : {alternation_turn::every_key, alternation_turn::passed_only}) {
    for (bool alternating : {true, false}) {
      SCOPED_TRACE(testing::Message() << (turn == alternation_turn::every_key ? "every key" : "passed only")
                                      << (alternating ? ", alternating" : ", alternation off"));
      config conf = base_config6();
      conf.alternation = alternating;
      statistics stats{};
      // Both stages judge the same IPv4 keys, and mixed gets IPv6 keys in between. They may share
      // the statistics, as the verdicts alone are compared.
      accounting_rules alone(turn), mixed(turn);
      const traffic_key v4s[] = {key("10.0.0.1", "8.8.8.8"), key("8.8.8.8", "9.9.9.9"), key("10.0.0.2", "8.8.8.8")};
      const traffic_key6 v6s[] = {key6("2001:db8::1", "2001:4860::1"), key6("2001:4860::1", "2001:4860::2")};
      std::string alone_verdicts, mixed_verdicts;
      for (int i = 0; i < 12; ++i) {
        const traffic_key& k = v4s[i % 3];
        alone_verdicts += name(alone.apply(k, conf, stats).verdict);
        mixed.apply6(v6s[i % 2], conf, stats);
        mixed_verdicts += name(mixed.apply(k, conf, stats).verdict);
        // The extra key makes the number of IPv6 keys between two IPv4 keys vary between one and
        // two. Two turns of a shared flag would cancel out, a single one would not, so a shift
        // cannot hide in a regular pattern.
        if (i % 3 == 0) mixed.apply6(v6s[0], conf, stats);
      }
      EXPECT_EQ(mixed_verdicts, alone_verdicts);
    }
  }
}

TEST(AccountingRules, IgnoredIpv6NetworkIsLoggedInTextForm) {
  config conf = base_config6();
  conf.ignorenet6 = {net6("2001:4860::/32")};
  accounting_rules rules(alternation_turn::every_key);
  statistics stats{};
  // Written out, the source is 2001:db8:0:0:1:0:0:5, with two runs of two zero groups. The log
  // shortens the first run and spells out the second, so it does not show the address as it was
  // typed.
  std::string log = test_support::debug_output(
      DBG_IGN, [&] { rules.apply6(key6("2001:db8:0:0:1::5", "2001:4860::8888"), conf, stats); });
  EXPECT_NE(log.find("[IGN  ] netignored: 2001:db8::1:0:0:5 -> 2001:4860::8888\n"), std::string::npos) << log;
}

}  // namespace
