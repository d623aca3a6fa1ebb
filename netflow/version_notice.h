// Datagrams of a version tollflow does not read: the line "NetFlow version
// %hd is unsupported" for the first datagram of each exporter and version,
// the rest counted and told once a minute. A sender of garbage would
// otherwise write a log line per datagram.
//
// The table is fixed in size and filled in place: noting a datagram never
// allocates. A pair that finds the table full is counted apart, without a
// line of its own; a pair that sent nothing over a whole report period gives
// its place up at the report, so its next datagram is told again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "netflow/exporter_address.h"

// How the table knows an exporter: its full source address. Equality is all
// the table asks of it.
using version_exporter = exporter_address;

class unsupported_versions {
 public:
  static constexpr size_t ROOM = 64;

  // One datagram of that version from that exporter; true when it is the
  // first the table knows of the pair, and its line is due.
  bool note(const version_exporter& exporter, uint16_t version);

  // Hands each pair with datagrams not told since the last report to
  // told(exporter, version, count), then the datagrams of pairs that found
  // the table full to crowded(count) when there were any, and starts the
  // next period.
  template <typename Told, typename Crowded>
  void report(Told&& told, Crowded&& crowded) {
    for (entry& e : entries_) {
      if (!e.used) continue;
      if (e.untold != 0) told(e.exporter, e.version, e.untold);
      if (!e.active) e.used = false;
      e.untold = 0;
      e.active = false;
    }
    if (crowded_ != 0) crowded(crowded_);
    crowded_ = 0;
  }

 private:
  struct entry {
    version_exporter exporter{};
    uint16_t version = 0;
    bool used = false;
    bool active = false;  // a datagram came in this period
    uint64_t untold = 0;  // datagrams after the first, not yet reported
  };
  std::array<entry, ROOM> entries_{};
  uint64_t crowded_ = 0;
};
