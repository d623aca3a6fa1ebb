#include "netflow/batch_lookahead.h"

#include <cstring>

#include "common/base/big_endian.h"
#include "common/table/traffic_table.h"
#include "netflow/flow_account.h"
#include "netflow/netflow_v5.h"

namespace {

// What the records of one datagram will look up, and the tokens of the
// hints made for them.
struct datagram_hints {
  uint64_t tickets[FLOW5_MAX_RECORDS];
  size_t hinted = 0;
};

// Datagram i's hints are in hints[i % 2]: those of the next one are made
// while the one after it is only asked for.
datagram_hints hints[2];

// Below this many records the look-ahead cost the collector about a tenth
// more CPU a record and saved nothing: the table was in the caches anyway.
constexpr uint32_t FLOW_HINTS_FROM = 16384;

// The first step for one datagram: its records' keys as the table will see
// them (addresses as received, the device of the input interface).
void hint_slots(const record_table& table, const received_datagram& d, datagram_hints& h) {
  h.hinted = 0;
  if (d.length < sizeof(Flow5StatHdr) + sizeof(IPFlow5Stat) || read_be16(d.data) != 5 || !table.wants_hints(FLOW_HINTS_FROM))
    return;
  const size_t room = (d.length - sizeof(Flow5StatHdr)) / sizeof(IPFlow5Stat);
  size_t n = read_be16(d.data + offsetof(Flow5StatHdr, count));
  if (n > room) n = room;
  if (n > FLOW5_MAX_RECORDS) n = FLOW5_MAX_RECORDS;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* r = d.data + sizeof(Flow5StatHdr) + sizeof(IPFlow5Stat) * i;
    uint32_t src, dst;
    std::memcpy(&src, r + offsetof(IPFlow5Stat, srcaddr), sizeof src);
    std::memcpy(&dst, r + offsetof(IPFlow5Stat, dstaddr), sizeof dst);
    h.tickets[i] = table.prefetch(src, dst, r[offsetof(IPFlow5Stat, prot)],
                                          input_device(read_be16(r + offsetof(IPFlow5Stat, input))));
  }
  h.hinted = n;
}

void hint_records(const record_table& table, const datagram_hints& h) {
  for (size_t i = 0; i < h.hinted; ++i) table.prefetch_record(h.tickets[i]);
}

}  // namespace

void lookahead_start(const record_table& table, const received_datagram* datagrams, unsigned count) {
  hint_slots(table, datagrams[0], hints[0]);
  if (count > 1) hint_slots(table, datagrams[1], hints[1]);
  hint_records(table, hints[0]);
}

void lookahead_before(const record_table& table, const received_datagram* datagrams, unsigned count, unsigned i) {
  if (i + 1 < count) hint_records(table, hints[(i + 1) % 2]);
  if (i + 2 < count) hint_slots(table, datagrams[i + 2], hints[i % 2]);
}
