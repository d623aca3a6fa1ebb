// The accounting rules of both agents: one key and the configuration in, a
// verdict out. The rules, in their order: the host-list counter, the served
// networks ("segment"), local traffic under "ignoremask", the ignored
// networks ("ignorenet" unless "dontignore"), the protocol counters, and the
// alternation that lets only every second key through to the table. The
// stage counts into the statistics record it is given and writes the debug
// line of an ignored network; it allocates nothing and makes no system call
// (that debug line aside, when its level is on).
#pragma once

#include <cstdint>

#include "common/traffic_key.h"

struct config;
struct statistics;

// When the alternation takes its turn. tolleth turns it for every readable
// IPv4 frame, before any rule has looked at it; tollflow only for a record
// that passed every rule. Which keys reach the table depends on it.
enum class alternation_turn : uint8_t { every_key, passed_only };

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
  rules_outcome apply(const traffic_key& key, const config& conf, statistics& stats);

  // The alternation flag: 1 at start, negated at each turn; a key is
  // registered when its turn leaves it at 1. It lives as long as its agent,
  // across configuration rereads and capture reopens; tests set it (-1 makes
  // the next turn the registered one).
  int order() const { return order_; }
  void set_order(int value) { order_ = value < 0 ? -1 : 1; }

 private:
  alternation_turn turn_;
  int order_ = 1;
};
