// What sFlow agents' numbers show as lost: per agent address and sub-agent,
// the datagrams their sequence numbers skip; per data source of a
// sub-agent, the flow samples its sample sequence numbers skip, and the
// samples the agent itself says it dropped for lack of resources (the
// running count in each flow sample, taken as it grows). A jump forward
// counts the numbers in between; a jump back by a few is a late datagram
// (or sample) and gives one back; any other jump back is a restart, which
// counts nothing and is followed from there. Two agents, or two sub-agents
// of one, with the same numbers never mix.
//
// The tables are fixed in size: noting costs no allocation and no system
// call. Agents or sources beyond their room are counted, not followed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netflow/exporter_address.h"

struct sflow_agent {
  exporter_address addr;
  uint32_t sub_agent = 0;
  bool used = false;
  uint32_t expected = 0;         // the next datagram's sequence number
  uint64_t datagrams = 0;
  uint64_t samples = 0;          // flow samples received
  uint64_t lost_datagrams = 0;
  uint64_t lost_samples = 0;     // over its sources
  uint64_t dropped = 0;          // by the agent, over its sources
};

class sflow_loss {
 public:
  static constexpr size_t AGENTS = 512;
  static constexpr size_t SOURCES = 4096;
  // A number this many behind the expected one is a late arrival, not a
  // restart.
  static constexpr uint32_t LATE_WINDOW = 64;

  // The agent of a datagram, once per datagram; null when the table is
  // full (the datagram is counted as untracked).
  sflow_agent* note_datagram(const exporter_address& addr, uint32_t sub_agent, uint32_t sequence);
  // One flow sample of agent's data source.
  void note_sample(sflow_agent& agent, uint64_t source, uint32_t sequence, uint32_t drops);

  template <typename Fn>
  void for_each(Fn fn) const {
    for (const sflow_agent& a : agents_)
      if (a.used) fn(a);
  }
  uint64_t untracked_datagrams() const { return untracked_datagrams_; }
  uint64_t untracked_samples() const { return untracked_samples_; }

  // One debug line at STATS per agent and sub-agent seen.
  void log_stats() const;

  void reset();

 private:
  struct source_state {
    uint32_t agent = 0;     // its place in agents_
    uint64_t source = 0;
    bool used = false;
    uint32_t expected = 0;  // the next sample's sequence number
    uint32_t drops = 0;     // the agent's count as last seen
  };
  // The difference of a sequence number from the expected one: how many
  // were lost (a jump forward); a late one gives one back, a restart none.
  static void advance(uint32_t& expected, uint32_t sequence, uint64_t& lost);

  sflow_agent agents_[AGENTS];
  source_state sources_[SOURCES];
  uint64_t untracked_datagrams_ = 0;
  uint64_t untracked_samples_ = 0;
};

// The collector's table.
extern sflow_loss sflow_agents;
