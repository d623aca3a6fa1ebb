#include "common/traffic_table.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/config.h"
#include "common/debug_log.h"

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

bool record_matches(const ipdata& r, uint32_t src, uint32_t dst, uint8_t proto,
                    const char* devname, int disabled) {
  if (!(disabled & DISABLE_PROTO) && r.proto != proto) return false;
  bool forward = (disabled & DISABLE_SRC || r.src == src) && (disabled & DISABLE_DST || r.dst == dst);
  bool reverse = (disabled & DISABLE_SRC || r.src == dst) && (disabled & DISABLE_DST || r.dst == src);
  if (!forward && !reverse) return false;
  return std::strcmp(r.devname.c_str(), devname) == 0;
}

namespace {

constexpr int MATCH_BITS = DISABLE_PROTO | DISABLE_SRC | DISABLE_DST;

// The index keys a record on exactly the fields that the match rule compares
// under the current "disable" bits, so that equal keys mean a match:
//   none off:   the unordered address pair (either orientation matches);
//   src off:    the record's dst, which must equal one of the packet's two
//               addresses, and the bucket, since only one chain is searched;
//   dst off:    the record's src and the bucket, likewise;
//   both off:   the bucket alone;
// with the protocol unless it is off, and the device name always. Of the
// records of one key only the one nearest its chain's head, the one the walk
// meets first, is in the index (the key's leader): the others, made under
// other bits, cannot be the walk's pick while it stays, and records leave
// the chains only before a rebuild.
struct index_key {
  uint32_t a;
  uint32_t b;
  uint32_t proto;
};

bool operator==(const index_key& x, const index_key& y) {
  return x.a == y.a && x.b == y.b && x.proto == y.proto;
}

index_key make_key(uint32_t a, unsigned bucket, uint8_t proto, int bits) {
  return {a, bucket, (bits & DISABLE_PROTO) ? 0u : proto};
}

index_key record_key(const ipdata& r, int bits) {
  unsigned bucket = bucket_index(r.src, r.dst);
  uint32_t proto = (bits & DISABLE_PROTO) ? 0u : r.proto;
  switch (bits & (DISABLE_SRC | DISABLE_DST)) {
    case 0:
      return {std::min(r.src, r.dst), std::max(r.src, r.dst), proto};
    case DISABLE_SRC:
      return {r.dst, bucket, proto};
    case DISABLE_DST:
      return {r.src, bucket, proto};
    default:
      return {0, bucket, proto};
  }
}

uint32_t name_hash(const char* name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    h = (h ^ *p) * 16777619u;
  return h;
}

uint64_t key_hash(const index_key& k, uint32_t name) {
  uint64_t x = (static_cast<uint64_t>(k.a) << 32 | k.b) ^ (static_cast<uint64_t>(k.proto) << 56);
  x ^= static_cast<uint64_t>(name) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// The slots hold the leaders by open addressing (linear probing), each
// with the top 16 bits of its key's hash (the tag) packed above the record's
// address, which fits in 48 bits: eight bytes a slot keep a table of a few
// hundred thousand records in a few megabytes, so that slots and records
// share the cache. A lookup touches only the record whose tag matches.
// Records leave the index only by a rebuild, so no slot is ever emptied.
constexpr int TAG_SHIFT = 48;
constexpr uint64_t ADDRESS_MASK = (uint64_t{1} << TAG_SHIFT) - 1;

struct index_slot {
  uint64_t packed = 0;  // 0: empty
  ipdata* leader() const { return reinterpret_cast<ipdata*>(static_cast<uintptr_t>(packed & ADDRESS_MASK)); }
  bool tagged(uint64_t h) const { return (packed >> TAG_SHIFT) == (h >> TAG_SHIFT); }
};

bool packable(const ipdata* r) { return (reinterpret_cast<uintptr_t>(r) & ~ADDRESS_MASK) == 0; }

index_slot pack(uint64_t h, ipdata* r) {
  return {(h >> TAG_SHIFT) << TAG_SHIFT | static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r))};
}

struct table_index {
  std::unique_ptr<index_slot[]> slots;
  size_t nslots = 0;  // a power of two
  size_t grow_at = 0;
  bool valid = false;
  bool broken = false;  // no memory for slots: walk until the next reindex
  int bits = 0;         // the "disable" bits the keys were made for
  uint64_t generation = 0;  // grows at every rebuild, reset and give-up
  // Mirror of the table as the index last saw it, to notice changes made
  // behind its back.
  uint32_t count = 0;
  ipdata* head[TABLE_BUCKETS] = {};
  uint32_t chain_len[TABLE_BUCKETS] = {};
  uint32_t next_serial[TABLE_BUCKETS] = {};
};

table_index idx;

ipdata* find_leader(const index_key& k, uint64_t h, const char* devname) {
  const size_t mask = idx.nslots - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const index_slot slot = idx.slots[i];
    if (slot.packed == 0) return nullptr;
    if (!slot.tagged(h)) continue;
    ipdata* leader = slot.leader();
    if (record_key(*leader, idx.bits) == k && std::strcmp(leader->devname.c_str(), devname) == 0)
      return leader;
  }
}

uint64_t record_hash(const ipdata& r) { return key_hash(record_key(r, idx.bits), name_hash(r.devname.c_str())); }

// Puts r into the index as its key's leader. Another leader of the key
// stays when r lies farther from the chain head (nearer is false), else r
// takes its place.
void index_insert(ipdata* r, bool nearer) {
  index_key k = record_key(*r, idx.bits);
  uint64_t h = key_hash(k, name_hash(r->devname.c_str()));
  const size_t mask = idx.nslots - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    index_slot& slot = idx.slots[i];
    if (slot.packed == 0) {
      slot = pack(h, r);
      return;
    }
    if (!slot.tagged(h)) continue;
    const ipdata* leader = slot.leader();
    if (record_key(*leader, idx.bits) == k && leader->devname == r->devname) {
      if (nearer) slot = pack(h, r);
      return;
    }
  }
}

// Without memory for the slots, or with a record whose address does not
// fit a slot, the chains are walked until the next reindex.
void give_up() {
  ++idx.generation;
  idx.valid = false;
  idx.broken = true;
}

// Room for registrations up to three quarters of the slots; less filled
// slots would cost cache, fuller ones long probe runs. A run always ends at
// an empty slot, since the count stays below the slots.
void set_grow_at() { idx.grow_at = idx.nslots / 4 * 3; }

// Doubles the slots. The tags do not hold the bits that place a leader in
// the larger array, so its hash is made again from the record: the records
// are read one after the other, independent loads whose misses overlap.
void grow() {
  const size_t want = idx.nslots * 2;
  index_slot* slots = new (std::nothrow) index_slot[want]();
  if (slots == nullptr) {
    // The old slots serve, fuller, while they have room.
    if (idx.count + 1 >= idx.nslots / 8 * 7)
      give_up();
    else
      idx.grow_at = std::min(idx.count + idx.nslots / 16, idx.nslots / 8 * 7);
    return;
  }
  const size_t mask = want - 1;
  for (size_t j = 0; j < idx.nslots; ++j) {
    const index_slot old = idx.slots[j];
    if (old.packed == 0) continue;
    size_t i = record_hash(*old.leader()) & mask;
    while (slots[i].packed != 0) i = (i + 1) & mask;
    slots[i] = old;
  }
  idx.slots.reset(slots);
  idx.nslots = want;
  set_grow_at();
}

// Builds the index anew from plist; false when there is no memory for it.
bool rebuild(int bits) {
  ++idx.generation;
  size_t want = 1024;
  while (want < 2 * static_cast<size_t>(plistsize)) want <<= 1;
  // A table that shrank at a flush gets fewer slots again, to stay in cache.
  if (idx.nslots < want || idx.nslots > 8 * want) {
    index_slot* slots = new (std::nothrow) index_slot[want];
    if (slots != nullptr) {
      idx.slots.reset(slots);
      idx.nslots = want;
    } else if (!idx.slots || plistsize + 1 >= idx.nslots / 8 * 7) {
      give_up();
      return false;
    }
  }
  set_grow_at();
  if (plistsize >= idx.grow_at) idx.grow_at = idx.nslots / 8 * 7;
  std::fill(idx.slots.get(), idx.slots.get() + idx.nslots, index_slot{});
  idx.bits = bits;
  for (int b = 0; b < TABLE_BUCKETS; ++b) {
    // Serials fall from the head on (unsigned, so they may wrap): only their
    // differences are read.
    uint32_t serial = 0;
    uint32_t length = 0;
    for (ipdata* r = plist[b]; r != nullptr; r = r->next, --serial, ++length) {
      if (!packable(r)) {
        give_up();
        return false;
      }
      r->idx_serial = serial;
      index_insert(r, false);
    }
    idx.head[b] = plist[b];
    idx.chain_len[b] = length;
    idx.next_serial[b] = 1;
  }
  idx.count = plistsize;
  idx.valid = true;
  return true;
}

bool index_ready(int bits, unsigned bucket) {
  if (idx.broken) return false;
  if (idx.valid && idx.bits == bits && idx.count == plistsize && idx.head[bucket] == plist[bucket])
    return true;
  return rebuild(bits);
}

// Position of a record in its chain, 1 at the head: what a walk compares.
uint32_t position(const ipdata* r, unsigned bucket) { return idx.next_serial[bucket] - r->idx_serial; }

// The record the chain walk would pick, found through the index.
ipdata* index_lookup(uint32_t src, uint32_t dst, uint8_t proto, const char* devname, unsigned bucket) {
  const int bits = idx.bits;
  const uint32_t name = name_hash(devname);
  auto leader = [&](uint32_t a, uint32_t b) {
    index_key k = make_key(a, b, proto, bits);
    return find_leader(k, key_hash(k, name), devname);
  };
  switch (bits & (DISABLE_SRC | DISABLE_DST)) {
    case 0:
      return leader(std::min(src, dst), std::max(src, dst));
    case DISABLE_SRC:
    case DISABLE_DST: {
      // The kept address may equal either of the packet's: two groups, and
      // the walk meets the nearer leader first.
      ipdata* first = leader(src, bucket);
      ipdata* second = src == dst ? nullptr : leader(dst, bucket);
      if (first == nullptr) return second;
      if (second == nullptr) return first;
      return position(first, bucket) < position(second, bucket) ? first : second;
    }
    default:
      return leader(0, bucket);
  }
}

void index_add(ipdata* r, unsigned bucket) {
  r->idx_serial = idx.next_serial[bucket]++;
  ++idx.chain_len[bucket];
  idx.head[bucket] = r;
  ++idx.count;
  if (!packable(r)) {
    give_up();
    return;
  }
  index_insert(r, true);
  if (idx.count > idx.grow_at) grow();
}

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
  last = {r, plist[bucket], idx.generation, low, high, proto};
}

// The address pair decides the bucket, so equal pairs mean the same chain.
bool same_as_last(unsigned bucket, uint32_t low, uint32_t high, uint8_t proto, const char* devname) {
  return last.record != nullptr && last.low == low && last.high == high && last.proto == proto &&
         last.generation == idx.generation && last.head == plist[bucket] &&
         std::strcmp(last.record->devname.c_str(), devname) == 0;
}

void add_to_record(ipdata* r, uint32_t size, short dir) {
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
                   uint32_t size, const char* devname, const char* user, short dir) {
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
                     uint16_t dstport, uint32_t size, const char* devname, const char* user,
                     short dir) {
  if (lck) {
    ++packets->dropped;
    return;
  }
  DBG(DBG_ANNOY, "lck = 1\n");
  lck = 1;
  // Read at every registration: a reread configuration applies from the next
  // packet on, also to records made under the old one.
  const int disabled = cfg ? cfg->disabled : 0;
  const unsigned index = bucket_index(src, dst);
  ++list_lookups;
  const bool indexed = index_ready(disabled & MATCH_BITS, index);
  const uint32_t low = std::min(src, dst), high = std::max(src, dst);
  ipdata* found = nullptr;
  if (indexed) {
    found = same_as_last(index, low, high, proto, devname) ? last.record
                                                           : index_lookup(src, dst, proto, devname, index);
    list_compares += found ? position(found, index) : idx.chain_len[index];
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
  if (table_reached(plistsize, cfg ? cfg->maxrecords : 0)) table_full = true;
  record->next = plist[index];
  plist[index] = record;
  if (indexed) {
    index_add(record, index);
    remember(record, index, low, high, proto);
  }
  lck = 0;
  DBG(DBG_ANNOY, "lck = 0\n");
}

void traffic_table_reindex() {
  idx.broken = false;
  rebuild(cfg ? cfg->disabled & MATCH_BITS : 0);
}

void traffic_table_reset() {
  for (int i = 0; i < TABLE_BUCKETS; ++i) plist[i] = olist[i] = nullptr;
  plistsize = olistsize = 0;
  list_lookups = list_compares = 0;
  lck = 0;
  table_full = false;
  idx.valid = false;
  idx.broken = false;
  ++idx.generation;
  last.record = nullptr;
}

void free_record(ipdata* record) { delete record; }

// The record pool. Records are made one at a time but freed by the
// hundred thousand after each flush; a free list over small chunks makes
// both a few instructions, and the slots' alignment keeps a record's hot
// fields in one cache line (malloc's 16-byte alignment splits them over two
// for most records). Chunks are kept for later records, as malloc would keep
// the memory. Under AddressSanitizer records come from the global allocator,
// so that it still sees every record's bounds and lifetime.
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TOLLMARK_RECORD_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLLMARK_RECORD_POOL 0
#endif
#endif
#ifndef TOLLMARK_RECORD_POOL
#define TOLLMARK_RECORD_POOL 1
#endif

constexpr size_t RECORD_SLOT = 128;
constexpr size_t CACHE_LINE = 64;
// A chunk, with room to align it, stays within a page: a new record never
// asks for much memory at once.
constexpr size_t SLOTS_PER_CHUNK = 31;
static_assert(sizeof(ipdata) <= RECORD_SLOT, "a record must fit its pool slot");
static_assert(alignof(ipdata) <= CACHE_LINE, "pool slots are cache-line aligned");

struct free_slot {
  free_slot* next;
};

struct record_pool {
  free_slot* free = nullptr;
  char* next = nullptr;  // unused slots of the newest chunk
  char* end = nullptr;
};

record_pool pool;

void* pool_take() {
  if (pool.free != nullptr) {
    free_slot* slot = pool.free;
    pool.free = slot->next;
    return slot;
  }
  if (pool.next == pool.end) {
    void* raw = ::operator new(SLOTS_PER_CHUNK * RECORD_SLOT + CACHE_LINE, std::nothrow);
    if (raw == nullptr) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + CACHE_LINE - 1) & ~uintptr_t{CACHE_LINE - 1};
    pool.next = reinterpret_cast<char*>(at);
    pool.end = pool.next + SLOTS_PER_CHUNK * RECORD_SLOT;
  }
  void* slot = pool.next;
  pool.next += RECORD_SLOT;
  return slot;
}

}  // namespace

void* ipdata::operator new(size_t size, const std::nothrow_t& tag) noexcept {
  if (!TOLLMARK_RECORD_POOL) return ::operator new(size, tag);
  return pool_take();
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
  auto* slot = static_cast<free_slot*>(p);
  slot->next = pool.free;
  pool.free = slot;
}

void record_pool_start_chunk() {
  pool.free = nullptr;
  pool.next = pool.end = nullptr;
}
