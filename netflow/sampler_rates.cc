/*
 * Keeps sampling rates in a fixed hash table with linear probing, which announce, rate_of and
 * note_unscaled all reach through find. Announcements set changed_, and save writes the known
 * rates to a file that load feeds back through announce. Warnings are only marked when a record is
 * seen; report writes them later.
 */
#include "netflow/sampler_rates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "netflow/trace_log.h"

sampler_rates flow_samplers;

std::string sampling_state_path(const config& conf) { return conf.dumpname + ".sampling"; }

namespace {

size_t home(const sampler_key& k) {
  uint64_t h = exporter_hash(k.exporter);
  h = h * 0x9E3779B97F4A7C15ull ^ k.domain;
  h = h * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(k.version) << 32 | k.sampler);
  h *= 0xC2B2AE3D27D4EB4Full;
  // The shift leaves 24 bits and the modulo by 4096 keeps the low 12 of them, bits 40 to 51 of h.
  return static_cast<size_t>(h >> 40) % sampler_rates::SLOTS;
}

}  // namespace

uint64_t configured_sampling(const exporter_address& exporter, const config& conf) {
  // The first matching entry wins, so a narrow network must be listed before a wider one that
  // contains it.
  for (const sampling_rate_entry& e : conf.sampling)
    if (on_ipv6_net(exporter.bytes, e.exporters)) return e.rate;
  return 0;
}

// Null means the key is absent or, when inserting, that all slots are taken by other keys.
sampler_rates::entry* sampler_rates::find(const sampler_key& key, bool insert) {
  const size_t start = home(key);
  for (size_t n = 0; n < SLOTS; ++n) {
    // Probing wraps: from start 4095 the next slot is 0.
    entry& e = entries_[(start + n) % SLOTS];
    // A free slot proves the key absent, because entries are never removed singly; freeing one
    // alone would hide keys placed beyond it.
    if (!e.used) {
      if (!insert) return nullptr;
      e = entry{};
      e.key = key;
      e.used = true;
      return &e;
    }
    if (e.key == key) return &e;
  }
  return nullptr;
}

void sampler_rates::announce(const sampler_key& key, uint64_t rate) {
  entry* e = find(key, true);
  // A repeated rate leaves changed_ alone, so periodic announcements cause no new save.
  if (e == nullptr || rate == 0 || e->rate == rate) return;
  e->rate = rate;
  changed_ = true;
}

uint64_t sampler_rates::rate_of(const sampler_key& key, uint64_t record_interval, const config& conf) {
  if (record_interval != 0) return record_interval;
  // Looks up without inserting. An entry may exist with rate 0, made by note_unscaled for
  // instance, and then the configured rate is tried.
  if (const entry* e = find(key, false); e != nullptr && e->rate != 0) return e->rate;
  if (const uint64_t configured = configured_sampling(key.exporter, conf); configured != 0) return configured;
  // A sampler named, but never announced: sampled at a rate not known.
  return key.sampler != 0 ? 0 : 1;
}

void sampler_rates::note_unscaled(const sampler_key& key, uint64_t rate) {
  entry* e = find(key, true);
  if (e == nullptr || e->warned) return;
  // Stays set until reset, so a later change of rate brings no second warning.
  e->warned = true;
  e->warn_pending = true;
  e->warned_rate = rate;
  ++pending_;
}

void sampler_rates::report() {
  // Spares the scan of all slots when no warning is due.
  if (pending_ == 0) return;
  for (entry& e : entries_) {
    if (!e.used || !e.warn_pending) continue;
    e.warn_pending = false;
    trace_log(2, "main", "exporter %s announces sampling 1 in %" PRIu64
                       "; its records are billed as sent (set renormalize on to scale them)",
            exporter_name(e.key.exporter).text, e.warned_rate);
  }
  pending_ = 0;
}

bool sampler_rates::save(const std::string& path) {
  changed_ = false;
  const std::string next = path + ".new";
  FILE* f = nullptr;
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, instead of writing
  // through it.
  const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) f = fdopen(fd, "w");
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    return false;
  }
  for (const entry& e : entries_) {
    if (!e.used || e.rate == 0) continue;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, e.key.exporter.bytes.bytes, text, sizeof text);
    fprintf(f, "%s %u %" PRIu32 " %" PRIu32 " %" PRIu64 "\n", text, static_cast<unsigned>(e.key.version),
            e.key.domain, e.key.sampler, e.rate);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool written = fflush(f) == 0 && fsync(fileno(f)) == 0;
  // Kept apart from the flush test so that the file is closed even when that failed.
  const bool closed = fclose(f) == 0;
  if (!written || !closed || rename(next.c_str(), path.c_str()) != 0) {
    unlink(next.c_str());
    return false;
  }
  return true;
}

void sampler_rates::load(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return;
  char text[64];
  unsigned version;
  uint32_t domain, sampler;
  uint64_t rate;
  // Reading ends at the first input that does not yield five items; a parsed line with unusable
  // values is merely skipped.
  while (fscanf(f, "%63s %u %" SCNu32 " %" SCNu32 " %" SCNu64, text, &version, &domain, &sampler, &rate) == 5) {
    ipv6_address address;
    // The version is checked before it is narrowed to eight bits, where 265 would turn into 9.
    if (inet_pton(AF_INET6, text, address.bytes) != 1 || (version != 5 && version != 9 && version != 10) || rate == 0)
      continue;
    announce({.exporter = exporter_address(address), .domain = domain, .sampler = sampler,
              .version = static_cast<uint8_t>(version)},
             rate);
  }
  fclose(f);
  // announce set this for the loaded rates, which the file already holds.
  changed_ = false;
}

void sampler_rates::reset() {
  for (entry& e : entries_) e = entry{};
  changed_ = false;
  pending_ = 0;
}
