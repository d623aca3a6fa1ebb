// The chains of the traffic table and register_packet. The index beside
// them is table_index.*, the memory of the records record_pool.*.
#include "common/table/traffic_table.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/base/debug_log.h"
#include "common/table/table_index.h"

namespace {

void add_to_record(ipdata* r, uint64_t size, short dir, time_t now) {
  const uint64_t out = dir ? size : 0;
  r->bytesout += out;
  r->bytes += size - out;
  r->when = record_time(now);
  ++r->count;
}

// A new record; null without memory. A record never enters the table
// without its device, which every later match compares. Inlined into both
// roads: as a call it costs every new IPv4 record a few percent.
[[gnu::always_inline]] inline ipdata* new_record(record_pool& pool, uint32_t src, uint32_t dst, uint8_t proto,
                                                 uint16_t srcport, uint16_t dstport, uint64_t size,
                                                 uint32_t device, const char* user, short dir, time_t now) {
  ipdata* record = new (pool) ipdata;
  if (record == nullptr) return nullptr;
  if (!record->set_device(device) || (user != nullptr && !record->set_user(user))) {
    delete record;
    return nullptr;
  }
  record->src = src;
  record->dst = dst;
  record->proto = proto;
  record->srcport = srcport;
  record->dstport = dstport;
  record->bytesout = dir ? size : 0;
  record->bytes = dir ? 0 : size;
  record->count = 1;
  record->from = record->when = record_time(now);
  return record;
}

// A new IPv6 record: src and dst hold the folds, the extension the addresses.
ipdata* new_record6(record_pool& pool, const traffic_key6& key, uint32_t fsrc, uint32_t fdst, uint32_t device,
                    const char* user, short dir, time_t now) {
  ipdata* record = new_record(pool, fsrc, fdst, key.proto, key.srcport, key.dstport, key.size, device, user, dir, now);
  if (record == nullptr) return nullptr;
  if (!record->set_hosts6(key.src, key.dst)) {
    delete record;
    return nullptr;
  }
  record->ipv6 = true;
  return record;
}

}  // namespace

void record_table::remember(ipdata* r, unsigned bucket, uint32_t low, uint32_t high, uint8_t proto) {
  last_ = {r, plist[bucket], idx_.generation(), low, high, proto};
}

// The address pair decides the bucket, so equal pairs mean the same chain.
bool record_table::same_as_last(unsigned bucket, uint32_t low, uint32_t high, uint8_t proto,
                                uint32_t device) const {
  return last_.record != nullptr && last_.low == low && last_.high == high && last_.proto == proto &&
         last_.generation == idx_.generation() && last_.head == plist[bucket] && last_.record->on_device(device);
}

// Links a new record at its chain's head, with the count, the bound and the
// index; the caller holds lck. Inlined for the same reason.
[[gnu::always_inline]] inline void record_table::link_record(ipdata* record, unsigned index, bool indexed) {
  ++plistsize;
  // The flush cannot run here, in the middle of the caller's frame: the
  // loop runs it next.
  if (table_reached(plistsize, max_records_)) table_full = true;
  record->next = plist[index];
  plist[index] = record;
  if (indexed) idx_.add(record, index);
}

void record_table::register_packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t srcport,
                     uint16_t dstport, uint64_t size, uint32_t device, const char* user,
                     short dir) {
  // The flush runs from the agent's loop, never inside a registration: lck
  // is only ever found 0 here, and is set for the flush's gate and its
  // lines alone.
  DBG(DBG_ANNOY, "lck = 1\n");
  lck = 1;
  // As followed now: a reread configuration applies from the next packet on,
  // also to records made under the old one.
  const int disabled = disabled_;
  const unsigned index = bucket_index(src, dst);
  ++list_lookups;
  const bool indexed = idx_.ready(disabled & MATCH_BITS, index, plist, plistsize);
  const uint32_t low = std::min(src, dst), high = std::max(src, dst);
  ipdata* found = nullptr;
  if (indexed) {
    found = same_as_last(index, low, high, proto, device) ? last_.record
                                                          : idx_.lookup(src, dst, proto, device, index);
    list_compares += found ? idx_.position(found, index) : idx_.chain_length(index);
    if (found != nullptr) {
      remember(found, index, low, high, proto);
      idx_.step();
    }
  } else {
    last_.record = nullptr;
    for (ipdata* r = plist[index]; r != nullptr; r = r->next) {
      ++list_compares;
      if (record_matches(*r, src, dst, proto, device, disabled)) {
        found = r;
        break;
      }
    }
  }
  if (found != nullptr) {
    add_to_record(found, size, dir, now);
    lck = 0;
    DBG(DBG_ANNOY, "lck = 0\n");
    return;
  }
  ipdata* record = new_record(pool, src, dst, proto, srcport, dstport, size, device, user, dir, now);
  if (record == nullptr) {
    ++stats.dropped;
    lck = 0;
    DBG(DBG_ERROR, "out of memory\n");
    DBG(DBG_ANNOY, "lck = 0\n");
    return;
  }
  link_record(record, index, indexed);
  if (indexed) remember(record, index, low, high, proto);
  lck = 0;
  DBG(DBG_ANNOY, "lck = 0\n");
}

// The IPv4 road's last pick is left alone: it is only ever an IPv4 record,
// and a new IPv6 record at its chain's head makes it stale by itself.
void record_table::register_packet6(const traffic_key6& key, uint32_t device, const char* user, short dir) {
  DBG(DBG_ANNOY, "lck = 1\n");
  lck = 1;
  const int disabled = disabled_;
  const uint32_t fsrc = ipv6_fold(key.src), fdst = ipv6_fold(key.dst);
  const unsigned index = bucket_index(fsrc, fdst);
  ++list_lookups;
  const bool indexed = idx_.ready(disabled & MATCH_BITS, index, plist, plistsize);
  ipdata* found = nullptr;
  if (indexed) {
    found = idx_.lookup6(key, fsrc, fdst, device, index);
    list_compares += found ? idx_.position(found, index) : idx_.chain_length(index);
    if (found != nullptr) idx_.step();
  } else {
    for (ipdata* r = plist[index]; r != nullptr; r = r->next) {
      ++list_compares;
      if (record_matches6(*r, key.src, key.dst, key.proto, device, disabled)) {
        found = r;
        break;
      }
    }
  }
  if (found != nullptr) {
    add_to_record(found, key.size, dir, now);
  } else if (ipdata* record = new_record6(pool, key, fsrc, fdst, device, user, dir, now)) {
    link_record(record, index, indexed);
  } else {
    ++stats.dropped;
    DBG(DBG_ERROR, "out of memory\n");
  }
  lck = 0;
  DBG(DBG_ANNOY, "lck = 0\n");
}

uint64_t record_table::prefetch(uint32_t src, uint32_t dst, uint8_t proto, uint32_t device) const {
  if (!idx_.hints(disabled_ & MATCH_BITS)) return 0;
  const unsigned bucket = bucket_index(src, dst);
  const uint64_t h = idx_.probe_hash(src, dst, proto, device, bucket);
  if (h != 0) idx_.prefetch_slot(h);
  return h;
}

void record_table::prefetch_record(uint64_t ticket) const {
  if (ticket != 0) idx_.prefetch_leader(ticket);
}

void record_table::reindex() {
  idx_.mend();
  idx_.rebuild(disabled_ & MATCH_BITS, plist, plistsize);
}

void record_table::reset() {
  for (int i = 0; i < TABLE_BUCKETS; ++i) plist[i] = olist[i] = nullptr;
  plistsize = olistsize = 0;
  list_lookups = list_compares = 0;
  lck = 0;
  table_full = false;
  idx_.forget();
  last_.record = nullptr;
}
