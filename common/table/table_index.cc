// Building and growing the index of the traffic table (table_index.h).
#include "common/table/table_index.h"

#include <new>

#include "common/table/chain_walk.h"

// Without memory for the slots, or with a record whose address does not
// fit a slot, the chains are walked until the next reindex.
void table_index::give_up() {
  ++generation_;
  valid_ = false;
  broken_ = true;
}

// Room for registrations up to three quarters of the slots; less filled
// slots would cost cache, fuller ones long probe runs. A run always ends at
// an empty slot, since the count stays below the slots.
void table_index::set_grow_at() { grow_at_ = nslots_ / 4 * 3; }

// Doubles the slots. The tags do not hold the bits that place a leader in
// the larger array, so its hash is made again from the record. The records
// lie all over memory: the leader of a slot some way ahead is fetched
// while this one is placed, so that their misses overlap.
void table_index::grow() {
  const size_t want = nslots_ * 2;
  large_array<index_slot> slots = large_array<index_slot>::make(want);
  if (!slots) {
    // The old slots serve, fuller, while they have room.
    if (count_ + 1 >= nslots_ / 8 * 7)
      give_up();
    else
      grow_at_ = std::min(count_ + nslots_ / 16, nslots_ / 8 * 7);
    return;
  }
  const size_t mask = want - 1;
  // A leader's record is fetched RECORD_AHEAD slots before its turn, its
  // hash made and its new slot fetched PLACE_AHEAD slots before.
  constexpr size_t RECORD_AHEAD = 16;
  constexpr size_t PLACE_AHEAD = 8;
  uint64_t hashes[PLACE_AHEAD];
  const auto hash_of = [&](size_t j) {
    const index_slot old = slots_[j];
    if (old.packed == 0) return uint64_t{0};
    const uint64_t h = record_hash(*old.leader());
    __builtin_prefetch(&slots[h & mask], 1);
    return h;
  };
  for (size_t j = 0; j < PLACE_AHEAD; ++j) hashes[j] = hash_of(j);
  for (size_t j = 0; j < nslots_; ++j) {
    if (j + RECORD_AHEAD < nslots_ && slots_[j + RECORD_AHEAD].packed != 0)
      __builtin_prefetch(slots_[j + RECORD_AHEAD].leader());
    const uint64_t h = hashes[j % PLACE_AHEAD];
    hashes[j % PLACE_AHEAD] = j + PLACE_AHEAD < nslots_ ? hash_of(j + PLACE_AHEAD) : 0;
    const index_slot old = slots_[j];
    if (old.packed == 0) continue;
    size_t i = h & mask;
    while (slots[i].packed != 0) i = (i + 1) & mask;
    slots[i] = old;
  }
  slots_ = std::move(slots);
  nslots_ = want;
  set_grow_at();
}

bool table_index::rebuild(int bits, ipdata* const* chains, uint32_t size) {
  ++generation_;
  size_t want = 1024;
  while (want < 2 * static_cast<size_t>(size)) want <<= 1;
  // A table that shrank at a flush gets fewer slots again, to stay in cache.
  if (nslots_ < want || nslots_ > 8 * want) {
    large_array<index_slot> slots = large_array<index_slot>::make(want);
    if (slots) {
      slots_ = std::move(slots);
      nslots_ = want;
    } else if (!slots_ || size + 1 >= nslots_ / 8 * 7) {
      give_up();
      return false;
    }
  }
  set_grow_at();
  if (size >= grow_at_) grow_at_ = nslots_ / 8 * 7;
  std::fill(slots_.get(), slots_.get() + nslots_, index_slot{});
  bits_ = bits;
  // All chains at once (chain_walk.h), each from its head as a lookup meets
  // its records. Every key lies in one bucket (its address pair decides
  // it), so the order in which the chains take turns does not change which
  // record leads a key. Serials fall from the head on (unsigned, so they
  // may wrap): only their differences are read.
  //
  // A large table's slots are read at random too: a record's slot is
  // fetched when the walk meets the record and filled PLACE_AFTER records
  // later, so that the misses of the slots overlap as well. The records go
  // in in the order the walk met them, so the same record leads each key.
  std::fill(chain_len_, chain_len_ + TABLE_BUCKETS, 0u);
  constexpr size_t PLACE_AFTER = 16;
  struct met_record {
    ipdata* record;
    index_key key;
    uint64_t hash;
  };
  met_record met[PLACE_AFTER];
  size_t count = 0;
  const size_t mask = nslots_ - 1;
  bool packed = true;
  walk_chains<chain_fetch::whole>(chains, [&](int b, ipdata* r) {
    if (!packed) return;
    if (!packable(r)) {
      packed = false;
      return;
    }
    r->idx_serial = 0u - chain_len_[b]++;
    met_record& m = met[count++ % PLACE_AFTER];
    if (count > PLACE_AFTER) insert_hashed(m.record, m.key, m.hash, false);
    m.record = r;
    m.key = record_key(*r, bits_);
    m.hash = key_hash(m.key, r->device());
    __builtin_prefetch(&slots_[m.hash & mask]);
  });
  if (!packed) {
    give_up();
    return false;
  }
  for (size_t i = count > PLACE_AFTER ? count - PLACE_AFTER : 0; i < count; ++i) {
    const met_record& m = met[i % PLACE_AFTER];
    insert_hashed(m.record, m.key, m.hash, false);
  }
  for (int b = 0; b < TABLE_BUCKETS; ++b) {
    head_[b] = chains[b];
    next_serial_[b] = 1;
  }
  count_ = size;
  valid_ = true;
  return true;
}
