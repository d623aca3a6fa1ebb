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
         std::strcmp(last.record->devname.c_str(), devname) == 0;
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
// match compares.
ipdata* new_record(uint32_t src, uint32_t dst, uint8_t proto, uint16_t srcport, uint16_t dstport,
                   uint64_t size, const char* devname, const char* user, short dir) {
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
  ++plistsize;
  // The flush cannot run here, in the middle of the caller's frame: the
  // loop runs it next.
  if (table_reached(plistsize, current_config().maxrecords)) table_full = true;
  record->next = plist[index];
  plist[index] = record;
  if (indexed) {
    idx.add(record, index);
    remember(record, index, low, high, proto);
  }
  lck = 0;
  DBG(DBG_ANNOY, "lck = 0\n");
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
