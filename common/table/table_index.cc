// Building and growing the index of the traffic table (table_index.h).
#include "common/table/table_index.h"

#include <new>

#include "common/table/chain_walk.h"

// Without memory for the slots, or with a record whose address does not
// fit a slot, the chains are walked until the next reindex.
void table_index::give_up() {
  end_growth();
  spare_.reset();
  ++generation_;
  valid_ = false;
  broken_ = true;
}

// Room for registrations up to three quarters of the slots; less filled
// slots would cost cache, fuller ones long probe runs. A run always ends at
// an empty slot, since the count stays below the slots.
void table_index::set_grow_at() {
  grow_at_ = nslots_ / 4 * 3;
  prepare_at_ = nslots_ / 8 * 5;
}

// The next growth's array, made and its pages touched ahead of need: the
// moves of a growth write all over the new array at once, and the kernel's
// first touch of each of its huge pages (zeroing 2 MiB, which took 5 ms on
// a guest's fresh memory) would otherwise all fall into the first
// registrations of the growth. Made when the slots are five eighths full,
// one page touched every PREPARE_EVERY new records from then on, so that
// no registration waits for more than one page, as for a chunk of the
// record pool. A small array (below a huge page) is made at the growth.
void table_index::prepare() {
  const size_t want = nslots_ * 2;
  constexpr size_t PAGE_BYTES = size_t{2} << 20;
  if (want * sizeof(index_slot) < PAGE_BYTES) return;
  if (!spare_) {
    spare_ = large_array<index_slot>::make(want);
    spare_touched_ = 0;
    if (!spare_) return;  // the growth tries again
  }
  constexpr uint32_t PREPARE_EVERY = 4096;
  if (count_ % PREPARE_EVERY != 0 || spare_touched_ >= want * sizeof(index_slot)) return;
  // A write: a read would only map the kernel's shared page of zeros.
  reinterpret_cast<volatile unsigned char*>(spare_.get())[spare_touched_] = 0;
  spare_touched_ += PAGE_BYTES;
}

// Doubles the slots: the new array serves from now on, and the old one's
// leaders move into it a step at a time (move_slots). A growth that has not
// ended by the next one (it cannot, with the steps the registrations take)
// ends first.
void table_index::grow() {
  if (old_nslots_ != 0) {
    while (old_nslots_ != 0) move_slots();
  }
  const size_t want = nslots_ * 2;
  large_array<index_slot> slots = spare_ ? std::move(spare_) : large_array<index_slot>::make(want);
  if (!slots) {
    // The old slots serve, fuller, while they have room.
    if (count_ + 1 >= nslots_ / 8 * 7)
      give_up();
    else
      grow_at_ = std::min(count_ + nslots_ / 16, nslots_ / 8 * 7);
    return;
  }
  old_slots_ = std::move(slots_);
  old_nslots_ = nslots_;
  moved_ = 0;
  slots_ = std::move(slots);
  nslots_ = want;
  set_grow_at();
  // The first step's leaders, fetched now, have the time until the next
  // registration to come.
  for (size_t j = 0; j < MOVE_STEP && j < old_nslots_; ++j)
    if (!old_slots_[j].empty()) __builtin_prefetch(old_slots_[j].leader());
}

// Moves the old slots on by MOVE_STEP. The tags do not hold the bits that
// place a leader in the larger array, so its hash is made again from the
// record. Each step works on three groups of slots, so that no step waits
// for memory: it places the leaders whose hashes and new slots the step
// before made and fetched, hashes the leaders of the next slots (whose
// records the step before fetched) and fetches their new slots, and
// fetches the records of the slots after those. A leader waiting to be
// placed is still in the old slots, where lookups find it. A leader whose
// key the new array holds already stays out: the new array's is nearer its
// chain's head.
void table_index::move_slots() {
  for (size_t i = 0; i < hashed_count_; ++i) insert_hashed(hashed_[i].record, hashed_[i].key, hashed_[i].hash, false);
  hashed_count_ = 0;
  if (moved_ == old_nslots_) {
    end_growth();
    return;
  }
  const size_t end = std::min(moved_ + MOVE_STEP, old_nslots_);
  for (size_t j = end; j < end + MOVE_STEP && j < old_nslots_; ++j)
    if (!old_slots_[j].empty()) __builtin_prefetch(old_slots_[j].leader());
  const size_t mask = nslots_ - 1;
  for (size_t j = moved_; j < end; ++j) {
    const index_slot old = old_slots_[j];
    if (old.empty()) continue;
    hashed_leader& m = hashed_[hashed_count_++];
    m.record = old.leader();
    m.key = record_key(*m.record, bits_);
    m.hash = key_hash(m.key, m.record->device());
    __builtin_prefetch(&slots_[m.hash & mask], 1);
  }
  moved_ = end;
}

// The old slots go back to the kernel; lookups ask the new ones alone.
void table_index::end_growth() {
  old_slots_.reset();
  old_nslots_ = 0;
  moved_ = 0;
  hashed_count_ = 0;
}

bool table_index::rebuild(int bits, ipdata* const* chains, uint32_t size) {
  ++generation_;
  // A rebuild places every record anew: a growth under way ends with it,
  // and the array made for the next growth may not fit the slots it makes.
  end_growth();
  spare_.reset();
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
