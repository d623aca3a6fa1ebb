// Flow records (or export packets) that exporters' sequence numbers show as
// missing, per exporter address and engine (NetFlow v5), source id (v9) or
// observation domain (IPFIX). A v5 datagram's flow_sequence names its first
// record, an IPFIX message's sequence the data records sent before it, and
// a v9 datagram's sequence counts the export packets: the next datagram of
// the same exporter and domain should name the record (or packet) after its
// last. A jump forward counts the ones in between as lost; a jump back is an
// exporter restart (its uptime went back too, or the jump is too large to
// be a late datagram) and counts nothing, while a late datagram gives back
// what its gap had counted. The table is fixed in size: tracking costs no
// allocation and no system call per datagram.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netflow/exporter_address.h"
#include "netflow/netflow_v5.h"
#include "netflow/template_formats.h"

struct exporter_sequence {
  exporter_address addr;
  uint8_t version = 5;        // 5, 9 or 10
  uint8_t engine_type = 0;    // v5
  uint8_t engine_id = 0;
  bool used = false;
  bool resync = false;        // the last message could not be counted whole
  uint32_t domain = 0;        // v5: engine type and id; v9 source id; IPFIX domain
  uint32_t expected = 0;      // sequence the next datagram should carry
  uint32_t last_uptime = 0;
  uint64_t received = 0;      // records the exporter's datagrams carried
  uint64_t lost = 0;          // v5 and IPFIX records, v9 export packets
};

class sequence_tracker {
 public:
  static constexpr size_t SLOTS = 1024;
  // A datagram this many records behind the expected number is a restart,
  // not a late arrival.
  static constexpr uint32_t LATE_WINDOW = 30u * 1000u;
  // ...or one exported this long (ms of exporter uptime) before the last.
  static constexpr uint32_t LATE_MS = 60u * 1000u;

  // Notes one converted version-5 datagram from addr.
  void note(const exporter_address& addr, const Flow5StatHdr& header);
  // Notes one readable v9 or IPFIX datagram from addr.
  void note(const exporter_address& addr, const export_header& header);

  // Total of records lost over every exporter.
  uint64_t lost() const;
  // Exporters beyond the table's room, whose datagrams are not followed.
  uint64_t untracked() const { return untracked_; }

  // Calls fn(entry) for each exporter seen, in table order.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (const exporter_sequence& e : slots_)
      if (e.used) fn(e);
  }

  // Writes one debug line at STATS per exporter seen.
  void log_stats() const;

  void reset();

 private:
  exporter_sequence* find(const exporter_address& addr, uint8_t version, uint32_t domain);
  // One step of the sequence: count units starting at seq, at uptime.
  static void advance(exporter_sequence& e, uint32_t seq, uint32_t count, uint32_t uptime);
  exporter_sequence slots_[SLOTS];
  uint64_t untracked_ = 0;
};

// The agent's tracker.
extern sequence_tracker flow_sequences;
