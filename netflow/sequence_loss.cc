#include "netflow/sequence_loss.h"

#include <cinttypes>

#include "common/config/config.h"
#include "common/base/debug_log.h"

sequence_tracker flow_sequences;

exporter_sequence* sequence_tracker::find(const exporter_address& addr, uint8_t version, uint32_t domain) {
  uint32_t key = exporter_hash(addr) ^ (domain ^ static_cast<uint32_t>(version == 5 ? 0 : version) << 24) * 0x9E3779B1u;
  size_t start = (key * 0x85EBCA6Bu) >> 22;  // ten bits: SLOTS is 1024
  for (size_t n = 0; n < SLOTS; ++n) {
    exporter_sequence& e = slots_[(start + n) % SLOTS];
    if (!e.used) {
      e = exporter_sequence{};
      e.addr = addr;
      e.version = version;
      e.domain = domain;
      return &e;
    }
    if (e.addr == addr && e.version == version && e.domain == domain) return &e;
  }
  return nullptr;
}

void sequence_tracker::advance(exporter_sequence& e, uint32_t seq, uint32_t count, uint32_t uptime) {
  if (e.used && !e.resync && seq != e.expected) {
    // Differences modulo 2^32: the counters wrap.
    const uint32_t ahead = seq - e.expected;
    const uint32_t behind = e.expected - seq;
    if (uptime >= e.last_uptime && ahead < 0x80000000u) {
      e.lost += ahead;
    } else if (behind <= LATE_WINDOW && e.last_uptime - uptime <= LATE_MS) {
      // Exported before the last datagram: the gap that one opened counted
      // these records; give them back and keep the expectation.
      e.lost -= count < e.lost ? count : e.lost;
      return;
    }
    // Otherwise the exporter started again: follow its new numbers.
  }
  e.used = true;
  e.resync = false;
  e.expected = seq + count;
  e.last_uptime = uptime;
}

void sequence_tracker::note(const exporter_address& addr, const Flow5StatHdr& header) {
  exporter_sequence* e = find(addr, 5, static_cast<uint32_t>(header.engine_type) << 8 | header.engine_id);
  if (e == nullptr) {
    ++untracked_;
    return;
  }
  e->engine_type = header.engine_type;
  e->engine_id = header.engine_id;
  e->received += header.count;
  advance(*e, header.flow_sequence, header.count, header.SysUptime);
}

void sequence_tracker::note(const exporter_address& addr, const export_header& header) {
  exporter_sequence* e = find(addr, header.version, header.domain);
  if (e == nullptr) {
    ++untracked_;
    return;
  }
  e->received += header.data_records;
  // v9 numbers its export packets, IPFIX its data records.
  advance(*e, header.sequence, header.version == 9 ? 1 : header.data_records, header.clock_ms);
  // Records of a set that could not be read are in the exporter's numbers
  // but not in ours: the next message sets the expectation anew.
  if (header.version != 9 && !header.all_sets_known) e->resync = true;
}

uint64_t sequence_tracker::lost() const {
  uint64_t total = 0;
  for_each([&](const exporter_sequence& e) { total += e.lost; });
  return total;
}

void sequence_tracker::log_stats() const {
  if (!(debug_level() & DBG_STATS)) return;
  for_each([](const exporter_sequence& e) {
    if (e.version == 5)
      DBG(DBG_STATS, "exporter %s engine %u/%u: records:%" PRIu64 " lost:%" PRIu64 "\n", exporter_name(e.addr).text,
          static_cast<unsigned>(e.engine_type), static_cast<unsigned>(e.engine_id), e.received, e.lost);
    else if (e.version == 9)
      DBG(DBG_STATS, "exporter %s v9 source %" PRIu32 ": records:%" PRIu64 " lost packets:%" PRIu64 "\n",
          exporter_name(e.addr).text, e.domain, e.received, e.lost);
    else
      DBG(DBG_STATS, "exporter %s ipfix domain %" PRIu32 ": records:%" PRIu64 " lost:%" PRIu64 "\n",
          exporter_name(e.addr).text, e.domain, e.received, e.lost);
  });
  if (untracked_ != 0) DBG(DBG_STATS, "exporters not followed: %" PRIu64 " datagrams\n", untracked_);
}

void sequence_tracker::reset() {
  for (exporter_sequence& e : slots_) e = exporter_sequence{};
  untracked_ = 0;
}
