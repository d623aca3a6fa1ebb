#include "netflow/sflow_loss.h"

#include <cinttypes>

#include "common/base/debug_log.h"

sflow_loss sflow_agents;

namespace {

inline size_t home(uint64_t h, size_t slots) { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 40) % slots; }

}  // namespace

void sflow_loss::advance(uint32_t& expected, uint32_t sequence, uint64_t& lost) {
  // Differences modulo 2^32: the numbers wrap.
  const uint32_t ahead = sequence - expected;
  const uint32_t behind = expected - sequence;
  if (ahead == 0) {
  } else if (behind != 0 && behind <= LATE_WINDOW) {
    // Sent before the last one: the gap that one opened counted it.
    if (lost != 0) --lost;
    return;
  } else if (ahead < 0x80000000u) {
    lost += ahead;
  }
  // Otherwise the agent started again: follow its new numbers.
  expected = sequence + 1;
}

sflow_agent* sflow_loss::note_datagram(const exporter_address& addr, uint32_t sub_agent, uint32_t sequence) {
  const size_t start = home(exporter_hash(addr) ^ static_cast<uint64_t>(sub_agent) << 32, AGENTS);
  for (size_t n = 0; n < AGENTS; ++n) {
    sflow_agent& a = agents_[(start + n) % AGENTS];
    if (!a.used) {
      a = sflow_agent{};
      a.addr = addr;
      a.sub_agent = sub_agent;
      a.used = true;
      a.expected = sequence + 1;
      ++a.datagrams;
      return &a;
    }
    if (a.addr == addr && a.sub_agent == sub_agent) {
      ++a.datagrams;
      advance(a.expected, sequence, a.lost_datagrams);
      return &a;
    }
  }
  ++untracked_datagrams_;
  return nullptr;
}

void sflow_loss::note_sample(sflow_agent& agent, uint64_t source, uint32_t sequence, uint32_t drops) {
  ++agent.samples;
  const uint32_t number = static_cast<uint32_t>(&agent - agents_);
  const size_t start = home(source * 0x85EBCA6Bu ^ number, SOURCES);
  for (size_t n = 0; n < SOURCES; ++n) {
    source_state& s = sources_[(start + n) % SOURCES];
    if (!s.used) {
      // The agent's drops before its first sample here were before us.
      s = {.agent = number, .source = source, .used = true, .expected = sequence + 1, .drops = drops};
      return;
    }
    if (s.agent == number && s.source == source) {
      advance(s.expected, sequence, agent.lost_samples);
      // A running count: what it grew by. A count that went back is an
      // agent that started again: followed from there.
      if (drops > s.drops) agent.dropped += drops - s.drops;
      s.drops = drops;
      return;
    }
  }
  ++untracked_samples_;
}

void sflow_loss::log_stats() const {
  if (!(debug_level() & DBG_STATS)) return;
  for_each([](const sflow_agent& a) {
    DBG(DBG_STATS,
        "sflow agent %s sub-agent %" PRIu32 ": samples:%" PRIu64 " lost datagrams:%" PRIu64
        " dropped by the agent:%" PRIu64 "\n",
        exporter_name(a.addr).text, a.sub_agent, a.samples, a.lost_datagrams, a.dropped);
  });
  if (untracked_datagrams_ != 0 || untracked_samples_ != 0)
    DBG(DBG_STATS, "sflow agents not followed: %" PRIu64 " datagrams, sources not followed: %" PRIu64 " samples\n",
        untracked_datagrams_, untracked_samples_);
}

void sflow_loss::reset() {
  for (sflow_agent& a : agents_) a = sflow_agent{};
  for (source_state& s : sources_) s = source_state{};
  untracked_datagrams_ = 0;
  untracked_samples_ = 0;
}
