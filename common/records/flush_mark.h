// The name of one flush of one agent, which its dump file and the database
// both carry, so that a reader adding the dump file to the database counts
// each record once.
//
//   agent   whose flushes: "<host>:<dumpfile>", the dump file an agent writes
//           on its host (an agent is known by it across its restarts)
//   id      (run, serial) compared as a pair: run is the agent's start in
//           microseconds since 1970, above the run of the dump file it found
//           at its start; serial counts the run's flushes from 1. So the id
//           only grows for an agent, across restarts and capture-file runs
//   origin  the name under which the flush's writer stores the records the
//           flush handed to it (pending_record.h)
#pragma once

#include <compare>
#include <cstdint>
#include <string>

struct flush_id {
  uint64_t run = 0;
  uint64_t serial = 0;  // 0: no flush
  auto operator<=>(const flush_id&) const = default;
  bool valid() const { return serial != 0; }
};

struct flush_mark {
  std::string agent;
  flush_id id;
  std::string origin;
  bool valid() const { return id.valid() && !agent.empty(); }
};

// The longest agent name the database keeps.
constexpr size_t FLUSH_AGENT_MAX = 255;

// "<host>:<dumpname>" with every control character made '?', cut to
// FLUSH_AGENT_MAX bytes: one word on a line of the dump file, and a key of
// the database.
std::string flush_agent_name(const std::string& host, const std::string& dumpname);
// The same for this host (gethostname).
std::string flush_agent_name(const std::string& dumpname);
