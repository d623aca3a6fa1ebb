// The chains of the traffic table and register_packet. The index beside
// them is table_index.*, the memory of the records record_pool.*.
#include "common/traffic_table.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/record_pool.h"
#include "common/table_index.h"

traffic_table plist = {};
traffic_table olist = {};
uint32_t plistsize = 0;
uint32_t olistsize = 0;
volatile sig_atomic_t lck = 0;
uint64_t list_lookups = 0;
uint64_t list_compares = 0;
statistics* packets = nullptr;
time_t now = 0;
bool table_full = false;
uint32_t table_hints_from = 65536;

namespace {

table_index idx;

// The record the last registration took. Traffic comes in bursts of one
// conversation, and the walk's pick depends only on the unordered address
// pair, the protocol, the device name, the bits (the index's generation) and
// the chain: while the chain's head and the index are unchanged, the next
// packet of the same conversation goes to the same record, still in cache,
// without a lookup.
struct last_pick {
  ipdata* record = nullptr;
  ipdata* head = nullptr;  // plist[bucket] when it was taken
  uint64_t generation = 0;
  uint32_t low = 0;
  uint32_t high = 0;
  uint8_t proto = 0;
};

last_pick last;

void remember(ipdata* r, unsigned bucket, uint32_t low, uint32_t high, uint8_t proto) {
  last = {r, plist[bucket], idx.generation(), low, high, proto};
}

// The address pair decides the bucket, so equal pairs mean the same chain.
bool same_as_last(unsigned bucket, uint32_t low, uint32_t high, uint8_t proto, const char* devname) {
  return last.record != nullptr && last.low == low && last.high == high && last.proto == proto &&
         last.generation == idx.generation() && last.head == plist[bucket] &&
         same_device(last.record->devname, devname);
}

void add_to_record(ipdata* r, uint64_t size, short dir) {
  if (dir)
    r->bytesout += size;
  else
    r->bytes += size;
  r->when = now;
  ++r->count;
}

// A new record with its own copies of the strings; null without memory. A
// record never enters the table without its device name, which every later
// match compares. Inlined into both roads: as a call it costs every new IPv4
// record a few percent.
[[gnu::always_inline]] inline ipdata* new_record(uint32_t src, uint32_t dst, uint8_t proto,
                                                 uint16_t srcport, uint16_t dstport, uint64_t size,
                                                 const char* devname, const char* user, short dir) {
  ipdata* record = new (std::nothrow) ipdata;
  if (record == nullptr) return nullptr;
  try {
    record->devname = devname;
    if (user != nullptr) record->user = std::make_shared<const std::string>(user);
  } catch (const std::bad_alloc&) {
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
  record->from = record->when = now;
  return record;
}

// A new IPv6 record: src and dst hold the folds, v6 the addresses.
ipdata* new_record6(const traffic_key6& key, uint32_t fsrc, uint32_t fdst, const char* devname, const char* user,
                    short dir) {
  ipdata* record = new_record(fsrc, fdst, key.proto, key.srcport, key.dstport, 0, devname, user, dir);
  if (record == nullptr) return nullptr;
  if (!record->v6.set(key.src, key.dst)) {
    delete record;
    return nullptr;
  }
  record->ipv6 = true;
  record->bytesout = dir ? key.size : 0;
  record->bytes = dir ? 0 : key.size;
  return record;
}

// Links a new record at its chain's head, with the count, the bound and the
// index; the caller holds lck. Inlined for the same reason.
[[gnu::always_inline]] inline void link_record(ipdata* record, unsigned index, bool indexed) {
  ++plistsize;
  // The flush cannot run here, in the middle of the caller's frame: the
  // loop runs it next.
  if (table_reached(plistsize, current_config().maxrecords)) table_full = true;
  record->next = plist[index];
  plist[index] = record;
  if (indexed) idx.add(record, index);
}

}  // namespace

void register_packet(uint32_t src, uint32_t dst, uint8_t proto, uint16_t srcport,
                     uint16_t dstport, uint64_t size, const char* devname, const char* user,
                     short dir) {
  if (lck) {
    ++packets->dropped;
    return;
  }
  DBG(DBG_ANNOY, "lck = 1\n");
  lck = 1;
  // Read at every registration: a reread configuration applies from the next
  // packet on, also to records made under the old one.
  const int disabled = current_config().disabled;
  const unsigned index = bucket_index(src, dst);
  ++list_lookups;
  const bool indexed = idx.ready(disabled & MATCH_BITS, index);
  const uint32_t low = std::min(src, dst), high = std::max(src, dst);
  ipdata* found = nullptr;
  if (indexed) {
    found = same_as_last(index, low, high, proto, devname) ? last.record
                                                           : idx.lookup(src, dst, proto, devname, index);
    list_compares += found ? idx.position(found, index) : idx.chain_length(index);
    if (found != nullptr) remember(found, index, low, high, proto);
  } else {
    last.record = nullptr;
    for (ipdata* r = plist[index]; r != nullptr; r = r->next) {
      ++list_compares;
      if (record_matches(*r, src, dst, proto, devname, disabled)) {
        found = r;
        break;
      }
    }
  }
  if (found != nullptr) {
    add_to_record(found, size, dir);
    lck = 0;
    DBG(DBG_ANNOY, "lck = 0\n");
    return;
  }
  ipdata* record = new_record(src, dst, proto, srcport, dstport, size, devname, user, dir);
  if (record == nullptr) {
    ++packets->dropped;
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
void register_packet6(const traffic_key6& key, const char* devname, const char* user, short dir) {
  if (lck) {
    ++packets->dropped;
    return;
  }
  DBG(DBG_ANNOY, "lck = 1\n");
  lck = 1;
  const int disabled = current_config().disabled;
  const uint32_t fsrc = ipv6_fold(key.src), fdst = ipv6_fold(key.dst);
  const unsigned index = bucket_index(fsrc, fdst);
  ++list_lookups;
  const bool indexed = idx.ready(disabled & MATCH_BITS, index);
  ipdata* found = nullptr;
  if (indexed) {
    found = idx.lookup6(key, fsrc, fdst, devname, index);
    list_compares += found ? idx.position(found, index) : idx.chain_length(index);
  } else {
    for (ipdata* r = plist[index]; r != nullptr; r = r->next) {
      ++list_compares;
      if (record_matches6(*r, key.src, key.dst, key.proto, devname, disabled)) {
        found = r;
        break;
      }
    }
  }
  if (found != nullptr) {
    add_to_record(found, key.size, dir);
  } else if (ipdata* record = new_record6(key, fsrc, fdst, devname, user, dir)) {
    link_record(record, index, indexed);
  } else {
    ++packets->dropped;
    DBG(DBG_ERROR, "out of memory\n");
  }
  lck = 0;
  DBG(DBG_ANNOY, "lck = 0\n");
}

bool index_hints_pay() { return idx.hinted(); }

size_t hint_index_slots(const traffic_key* keys, const char* const* devnames, size_t n, uint64_t* tokens) {
  if (!idx.hinted()) return 0;
  for (size_t i = 0; i < n; ++i) {
    const traffic_key& k = keys[i];
    const unsigned bucket = bucket_index(k.src, k.dst);
    tokens[i] = idx.hint_hash(k.src, k.dst, k.proto, devnames[i]);
    idx.prefetch_slot(tokens[i], bucket);
    __builtin_prefetch(&plist[bucket]);
  }
  return n;
}

void hint_index_records(const uint64_t* tokens, size_t n) {
  if (!idx.hinted()) return;
  for (size_t i = 0; i < n; ++i) idx.prefetch_leader(tokens[i]);
}

namespace {

// The hash of the device name a hint was last given for, by the name's
// address: an agent names its device from one place. Should the text there
// change, a hint fetches in vain; the lookup hashes the name itself.
const char* hinted_name = nullptr;
uint32_t hinted_name_hash = 0;

}  // namespace

uint64_t traffic_table_prefetch(uint32_t src, uint32_t dst, uint8_t proto, const char* devname) {
  if (!idx.hints(current_config().disabled & MATCH_BITS)) return 0;
  if (devname != hinted_name) {
    hinted_name = devname;
    hinted_name_hash = name_hash(devname);
  }
  const uint64_t h = idx.probe_hash(src, dst, proto, hinted_name_hash, bucket_index(src, dst));
  if (h != 0) idx.prefetch_slot(h);
  return h;
}

void traffic_table_prefetch_record(uint64_t ticket) {
  if (ticket != 0) idx.prefetch_leader(ticket);
}

void traffic_table_reindex() {
  idx.mend();
  idx.rebuild(current_config().disabled & MATCH_BITS);
}

void traffic_table_reset() {
  for (int i = 0; i < TABLE_BUCKETS; ++i) plist[i] = olist[i] = nullptr;
  plistsize = olistsize = 0;
  list_lookups = list_compares = 0;
  lck = 0;
  table_full = false;
  idx.forget();
  last.record = nullptr;
}

void free_record(ipdata* record) { delete record; }

namespace {

// Pairs given back, for the next IPv6 records; a slot once split stays
// split, as the pool keeps its chunks.
struct free_pair {
  free_pair* next;
};
free_pair* free_pairs = nullptr;
static_assert(sizeof(ipv6_hosts::pair) >= sizeof(free_pair));
static_assert(record_pool::SLOT % sizeof(ipv6_hosts::pair) == 0);

}  // namespace

void* ipv6_hosts::pair::operator new(size_t size, const std::nothrow_t& tag) noexcept {
  if (!TOLLMARK_RECORD_POOL) return ::operator new(size, tag);
  if (free_pairs == nullptr) {
    auto* slot = static_cast<char*>(record_pool::take());
    if (slot == nullptr) return nullptr;
    for (size_t at = 0; at < record_pool::SLOT; at += sizeof(pair)) {
      auto* spare = reinterpret_cast<free_pair*>(slot + at);
      spare->next = free_pairs;
      free_pairs = spare;
    }
  }
  free_pair* taken = free_pairs;
  free_pairs = taken->next;
  return taken;
}

void* ipv6_hosts::pair::operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void ipv6_hosts::pair::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (!TOLLMARK_RECORD_POOL) {
    ::operator delete(p);
    return;
  }
  auto* given = static_cast<free_pair*>(p);
  given->next = free_pairs;
  free_pairs = given;
}

// Records live in the pool (record_pool.h), but for AddressSanitizer.
void* ipdata::operator new(size_t size, const std::nothrow_t& tag) noexcept {
  if (!TOLLMARK_RECORD_POOL) return ::operator new(size, tag);
  return record_pool::take();
}

void* ipdata::operator new(size_t size) {
  void* p = operator new(size, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void ipdata::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (!TOLLMARK_RECORD_POOL) {
    ::operator delete(p);
    return;
  }
  record_pool::give(p);
}
