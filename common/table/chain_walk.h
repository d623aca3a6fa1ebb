// Walking every chain of a table of TABLE_BUCKETS heads at once.
// A chain walk waits for one record after the other: each link is a cache
// miss (and, in a large table, a miss of the address translation too), and
// one chain after the other costs the table's size times the memory's
// latency. A scan's records, or a /16 of subscribers talking to a few hosts,
// crowd into a few of the buckets, so chains taken a few buckets at a time
// leave most of that wait alone. Here every chain that is not empty takes
// one step a round, its next record fetched as soon as its address is
// known, so the misses of all of them overlap. The flush's split, the
// writers' and the dump's walks and the freeing of a handed-over batch all
// go this way.
#pragma once

#include <cstdint>

#include "common/table/traffic_record.h"

// What a walk fetches ahead of each record: the cache line that holds its
// link, or also the record's first line, for a visit that reads or frees
// more of it.
enum class chain_fetch { link, whole };

template <chain_fetch fetch>
inline void prefetch_chained(const ipdata* record) {
  __builtin_prefetch(&record->next);
  if constexpr (fetch == chain_fetch::whole) __builtin_prefetch(record);
}

// Visits every record of the chains: visit(bucket, record) comes for the
// records of each bucket in chain order, the buckets taking turns in no
// fixed order. The link of a record is read before its visit, so the visit
// may relink or free it; chains is read only before the first visit.
template <chain_fetch fetch, typename Record, typename Visit>
void walk_chains(Record* const* chains, Visit visit) {
  Record* at[TABLE_BUCKETS];
  uint16_t going[TABLE_BUCKETS];  // the buckets whose chains go on
  int count = 0;
  for (int b = 0; b < TABLE_BUCKETS; ++b) {
    at[b] = chains[b];
    if (at[b] == nullptr) continue;
    prefetch_chained<fetch>(at[b]);
    going[count++] = static_cast<uint16_t>(b);
  }
  while (count > 0)
    for (int j = 0; j < count;) {
      const int b = going[j];
      Record* record = at[b];
      Record* next = record->next;
      if (next != nullptr) {
        prefetch_chained<fetch>(next);
        at[b] = next;
        ++j;
      } else {
        going[j] = going[--count];
      }
      visit(b, record);
    }
}
