// The sampling rates NetFlow v5, v9 and IPFIX exporters announce, and what
// a record of theirs is scaled by. A v9 or IPFIX exporter announces a rate
// per observation domain (or source id) and sampler in an options record;
// its flow records name their sampler (FLOW_SAMPLER_ID or selectorId, none:
// sampler 0) or carry a samplingInterval of their own, which wins. A v5
// exporter says its interval in the header. The keyword "sampling" gives
// the rate of exporters that never announce one, until one is announced.
//
// With "renormalize on" a record is multiplied by its rate; off, it is
// billed as sent, and the first sampled record of each exporter and sampler
// is told once at LOG_WARNING. A sampled record whose rate cannot be known
// (a sampler with no options record yet, fields missing or zero) is billed
// as sent and counted.
//
// The last known rates are kept across restarts in a small state file. The
// table is fixed in size: a lookup allocates nothing and makes no system
// call; the warnings are written from the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config/config.h"
#include "netflow/exporter_address.h"

struct sampler_key {
  exporter_address exporter;
  uint32_t domain = 0;   // v9 source id, IPFIX domain; v5 engine type and id
  uint32_t sampler = 0;
  uint8_t version = 0;   // 5, 9 or 10

  bool operator==(const sampler_key&) const = default;
};

class sampler_rates {
 public:
  static constexpr size_t SLOTS = 4096;

  // An announcement: rate 0 leaves the sampler's rate unknown (and a rate
  // known before stays).
  void announce(const sampler_key& key, uint64_t rate);

  // The rate to bill a record of key at, given the interval it carries (0:
  // none) and whether it names a sampler: 1 for a record that is not
  // sampled, 0 when it is sampled at a rate not known.
  uint64_t rate_of(const sampler_key& key, uint64_t record_interval, const config& conf);

  // Notes that a sampled record of key was billed as sent (renormalize off):
  // its warning is due once.
  void note_unscaled(const sampler_key& key, uint64_t rate);

  // Writes the warnings noted since the last call. From the tick.
  void report();

  // The state file: one line per sampler with a known rate, "exporter
  // version domain sampler rate". save replaces it (by a rename) and takes
  // the changes as saved even when it fails (it is tried again at the next
  // change); load takes what it can read and ignores the rest.
  bool save(const std::string& path);
  void load(const std::string& path);
  // Whether an announcement changed a rate since the last save.
  bool changed() const { return changed_; }

  void reset();

 private:
  struct entry {
    sampler_key key;
    bool used = false;
    uint64_t rate = 0;          // 0: not known
    bool warned = false;
    bool warn_pending = false;
    uint64_t warned_rate = 0;
  };
  entry* find(const sampler_key& key, bool insert);

  entry entries_[SLOTS];
  bool changed_ = false;
  size_t pending_ = 0;
};

// The collector's table.
extern sampler_rates flow_samplers;

// The path of its state file: beside the dump file, in the agent's state
// directory, which a service keeps across restarts (its /var/tmp is its
// own and goes with it).
std::string sampling_state_path(const config& conf);

// The rate of the "sampling" line that holds exporter; 0 when none does.
uint64_t configured_sampling(const exporter_address& exporter, const config& conf);
