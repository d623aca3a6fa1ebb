// The index beside the traffic table's chains: it finds the record that a
// chain walk would pick without walking. The table's own: a member of
// record_table (traffic_table.h), which alone calls it.
//
//   ready(bits, bucket, chains, size)
//                         whether the index serves a registration; rebuilds
//                         it when the table changed behind its back
//   lookup(...)           the walk's pick for a packet, or null
//   position, chain_length  what a walk would have compared
//   add(record, bucket)   a record just linked at its chain's head
//   step()                a few more slots of a growth moved (see below)
//   rebuild(bits, chains, size)  anew from the chains (table_index.cc)
//   mend, forget          after a failed build; after the table was emptied
//
// The per-packet part is inline (the lookup always), so that register_packet
// keeps it in its own code; building and growing are in table_index.cc.
//
// Growth never stops the registrations for more than a few slots' work:
// the twice as large array is made when the slots are five eighths full (the
// one allocation of a growth, in the registration that crossed that mark)
// and its pages are touched one by one at later registrations; when the
// slots are three quarters full the old one's slots move over MOVE_STEP at
// a time, at each registration after it, while both arrays serve. A lookup asks the new array first, then the old: a
// moved leader is in both (the same record), one not yet moved only in the
// old, one added since only in the new, so each key finds its one leader.
// The old array is given back with the registration that moves its last
// slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/base/large_memory.h"
#include "common/table/traffic_key.h"
#include "common/table/traffic_record.h"

// The "disable" bits that the match rule reads.
constexpr int MATCH_BITS = DISABLE_PROTO | DISABLE_SRC | DISABLE_DST;

// The index keys a record on exactly the fields that the match rule compares
// under the current "disable" bits, so that equal keys mean a match:
//   none off:   the unordered address pair (either orientation matches);
//   src off:    the record's dst, which must equal one of the packet's two
//               addresses, and the bucket, since only one chain is searched;
//   dst off:    the record's src and the bucket, likewise;
//   both off:   the bucket alone;
// with the protocol unless it is off, and the device always. Of the
// records of one key only the one nearest its chain's head, the one the walk
// meets first, is in the index (the key's leader): the others, made under
// other bits, cannot be the walk's pick while it stays, and records leave
// the chains only before a rebuild.
//
// An IPv6 record's key is made of its addresses' folds, with IPV6_KEY_MARK
// in the protocol word, so that no IPv4 key equals it; two IPv6 records
// whose folds agree are of one key only when their full addresses agree
// too (same_hosts), so each has its own slot and a lookup checks them.
struct index_key {
  uint32_t a;
  uint32_t b;
  uint32_t proto;
};

inline bool operator==(const index_key& x, const index_key& y) {
  return x.a == y.a && x.b == y.b && x.proto == y.proto;
}

constexpr uint32_t IPV6_KEY_MARK = 0x100;

inline index_key make_key(uint32_t a, unsigned bucket, uint8_t proto, int bits) {
  return {a, bucket, (bits & DISABLE_PROTO) ? 0u : proto};
}

inline index_key record_key(const ipdata& r, int bits) {
  unsigned bucket = bucket_index(r.src, r.dst);
  uint32_t proto = ((bits & DISABLE_PROTO) ? 0u : r.proto) | (r.ipv6 ? IPV6_KEY_MARK : 0u);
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

// Whether two IPv6 records of equal index keys agree on the full addresses
// that the key stands for; true for IPv4 records, whose keys are whole.
inline bool same_hosts(const ipdata& x, const ipdata& y, int bits) {
  if (!x.ipv6) return true;
  switch (bits & (DISABLE_SRC | DISABLE_DST)) {
    case 0:
      return (x.src6() == y.src6() && x.dst6() == y.dst6()) || (x.src6() == y.dst6() && x.dst6() == y.src6());
    case DISABLE_SRC:
      return x.dst6() == y.dst6();
    case DISABLE_DST:
      return x.src6() == y.src6();
    default:
      return true;
  }
}

inline uint64_t key_hash(const index_key& k, uint32_t device) {
  uint64_t x = (static_cast<uint64_t>(k.a) << 32 | k.b) ^ (static_cast<uint64_t>(k.proto) << 56);
  x ^= static_cast<uint64_t>(device) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// The slots hold the leaders by open addressing (linear probing), each in
// six bytes: the record's address without the bits its alignment leaves
// zero (a pool slot's 64 bytes; malloc's 8 under AddressSanitizer), and
// above it as many top bits of its key's hash (the tag) as the six bytes
// leave. Six bytes a slot keep a table of a few hundred thousand records in
// a few megabytes, so that slots and records share the cache, and a table
// of millions at about 13 bytes a record beside the record's 64. A lookup
// touches only the records whose tags match (one slot in 64 of another
// key's does). Records leave the index only by a rebuild, so no slot is
// ever emptied.
constexpr int ADDRESS_BITS = 48;  // a user-space address on x86-64 (47) and arm64 (48)
constexpr int ALIGN_SHIFT = TOLLMARK_RECORD_POOL ? 6 : 3;
constexpr int POINTER_BITS = ADDRESS_BITS - ALIGN_SHIFT;
constexpr int TAG_BITS = 48 - POINTER_BITS;
constexpr uint64_t POINTER_MASK = (uint64_t{1} << POINTER_BITS) - 1;
static_assert(uint64_t{1} << ALIGN_SHIFT <= (TOLLMARK_RECORD_POOL ? record_pool::SLOT : alignof(std::max_align_t)));

struct index_slot {
  unsigned char bytes[6] = {};  // all 0: empty

  uint64_t value() const {
    uint32_t low;
    uint16_t high;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + 4, 2);
    return uint64_t{high} << 32 | low;
  }
  bool empty() const { return value() == 0; }
  ipdata* leader() const {
    return reinterpret_cast<ipdata*>(static_cast<uintptr_t>((value() & POINTER_MASK) << ALIGN_SHIFT));
  }
  bool tagged(uint64_t h) const { return (value() >> POINTER_BITS) == (h >> (64 - TAG_BITS)); }
};
static_assert(sizeof(index_slot) == 6);

inline bool packable(const ipdata* r) {
  const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r));
  return (a >> ADDRESS_BITS) == 0 && (a & ((uint64_t{1} << ALIGN_SHIFT) - 1)) == 0;
}

inline index_slot pack(uint64_t h, ipdata* r) {
  const uint64_t v = (h >> (64 - TAG_BITS)) << POINTER_BITS |
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r)) >> ALIGN_SHIFT;
  index_slot slot;
  const auto low = static_cast<uint32_t>(v);
  const auto high = static_cast<uint16_t>(v >> 32);
  std::memcpy(slot.bytes, &low, 4);
  std::memcpy(slot.bytes + 4, &high, 2);
  return slot;
}

class table_index {
 public:
  bool ready(int bits, unsigned bucket, ipdata* const* chains, uint32_t size) {
    if (broken_) return false;
    if (valid_ && bits_ == bits && count_ == size && head_[bucket] == chains[bucket]) return true;
    return rebuild(bits, chains, size);
  }

  // The record the chain walk would pick.
  [[gnu::always_inline]] ipdata* lookup(uint32_t src, uint32_t dst, uint8_t proto, uint32_t device,
                                        unsigned bucket) const {
    constexpr auto whole = [](const ipdata&) { return true; };
    switch (bits_ & (DISABLE_SRC | DISABLE_DST)) {
      case 0:
        return find_leader(std::min(src, dst), std::max(src, dst), 0, proto, device, whole);
      case DISABLE_SRC:
      case DISABLE_DST: {
        // The kept address may equal either of the packet's: two groups, and
        // the walk meets the nearer leader first.
        ipdata* first = find_leader(src, bucket, 0, proto, device, whole);
        ipdata* second = src == dst ? nullptr : find_leader(dst, bucket, 0, proto, device, whole);
        return nearest_of(first, second, bucket);
      }
      default:
        return find_leader(0, bucket, 0, proto, device, whole);
    }
  }

  // The same for an IPv6 key, whose folds are fsrc and fdst.
  ipdata* lookup6(const traffic_key6& key, uint32_t fsrc, uint32_t fdst, uint32_t device,
                  unsigned bucket) const {
    const ipv6_address& src = key.src;
    const ipv6_address& dst = key.dst;
    const uint8_t proto = key.proto;
    switch (bits_ & (DISABLE_SRC | DISABLE_DST)) {
      case 0:
        return find_leader(std::min(fsrc, fdst), std::max(fsrc, fdst), IPV6_KEY_MARK, proto, device,
                           [&](const ipdata& r) {
                             return (r.src6() == src && r.dst6() == dst) || (r.src6() == dst && r.dst6() == src);
                           });
      case DISABLE_SRC:
      case DISABLE_DST: {
        const bool keeps_dst = (bits_ & DISABLE_SRC) != 0;
        auto holds = [keeps_dst](const ipv6_address& a) {
          return [keeps_dst, &a](const ipdata& r) { return (keeps_dst ? r.dst6() : r.src6()) == a; };
        };
        ipdata* first = find_leader(fsrc, bucket, IPV6_KEY_MARK, proto, device, holds(src));
        ipdata* second =
            src == dst ? nullptr : find_leader(fdst, bucket, IPV6_KEY_MARK, proto, device, holds(dst));
        return nearest_of(first, second, bucket);
      }
      default:
        return find_leader(0, bucket, IPV6_KEY_MARK, proto, device, [](const ipdata&) { return true; });
    }
  }

  // The hash of the slot a lookup of this IPv4 key starts at, under the
  // current bits; 0 when the bits need two lookups (src or dst off), for
  // which no hint is given.
  uint64_t probe_hash(uint32_t src, uint32_t dst, uint8_t proto, uint32_t device, unsigned bucket) const {
    switch (bits_ & (DISABLE_SRC | DISABLE_DST)) {
      case 0:
        return key_hash(make_key(std::min(src, dst), std::max(src, dst), proto, bits_), device);
      case DISABLE_SRC | DISABLE_DST:
        return key_hash(make_key(0, bucket, proto, bits_), device);
      default:
        return 0;
    }
  }

  // Hints for a lookup soon to come: the cache line of its first slot, and
  // then the record that slot holds when its tag agrees. Both only read
  // the slots, never a record: a stale hash costs a useless fetch.
  // While the index grows, the old slots are fetched as well.
  void prefetch_slot(uint64_t h) const {
    if (nslots_ != 0) __builtin_prefetch(&slots_[h & (nslots_ - 1)]);
    if (old_nslots_ != 0) [[unlikely]]
      __builtin_prefetch(&old_slots_[h & (old_nslots_ - 1)]);
  }
  // Inlined where it is asked for: as a function of its own, g++ (12) takes
  // its loop of reads and a prefetch for a call without effects and drops
  // the call.
  [[gnu::always_inline]] void prefetch_leader(uint64_t h) const {
    if (nslots_ == 0) return;
    if (prefetch_leader_in(slots_.get(), nslots_, h) || old_nslots_ == 0) [[likely]]
      return;
    prefetch_leader_in(old_slots_.get(), old_nslots_, h);
  }

  // Whether the index has slots for hints, for the bits as they were when
  // it was built; a rebuild before the lookup only makes a hint useless.
  bool hints(int bits) const { return valid_ && bits_ == bits; }

  // Position of a record in its chain, 1 at the head: what a walk compares.
  uint32_t position(const ipdata* r, unsigned bucket) const { return next_serial_[bucket] - r->idx_serial; }
  uint32_t chain_length(unsigned bucket) const { return chain_len_[bucket]; }

  void add(ipdata* r, unsigned bucket) {
    r->idx_serial = next_serial_[bucket]++;
    ++chain_len_[bucket];
    head_[bucket] = r;
    ++count_;
    if (!packable(r)) {
      give_up();
      return;
    }
    insert(r, true);
    if (count_ > grow_at_) {
      grow();
      return;
    }
    step();
    if (count_ >= prepare_at_ && old_nslots_ == 0) [[unlikely]]
      prepare();
  }

  // The slots of a growth move on by MOVE_STEP: every registration (with
  // a new record or not) takes a step while the index grows, so a growth
  // ends even when no new records come.
  void step() {
    if (old_nslots_ != 0) [[unlikely]]
      move_slots();
  }

  // Whether two arrays serve: a growth begun and not yet ended.
  bool growing() const { return old_nslots_ != 0; }

  // Old slots moved a step. Two a new record would do (a growth begins
  // with the old slots three quarters full and the new ones three eighths,
  // and must end before those reach three quarters); more end it sooner, so
  // that lookups ask two arrays for less time, but each step reads the
  // records of its leaders (about twelve of sixteen slots are full) and
  // writes their new slots, fetched a step ahead (move_slots).
  static constexpr size_t MOVE_STEP = 16;

  // Builds the index anew from the table's chains, size records in all;
  // false when there is no memory for it.
  bool rebuild(int bits, ipdata* const* chains, uint32_t size);

  // A build that failed for want of memory is tried again at the next
  // rebuild, not at every registration.
  void mend() { broken_ = false; }

  // The chains were emptied: the next registration builds anew.
  void forget() {
    valid_ = false;
    broken_ = false;
    ++generation_;
  }

  // Grows at every rebuild, reset and give-up: a pick remembered under
  // another generation is stale.
  uint64_t generation() const { return generation_; }

 private:
  ipdata* nearest_of(ipdata* first, ipdata* second, unsigned bucket) const {
    if (first == nullptr) return second;
    if (second == nullptr) return first;
    return position(first, bucket) < position(second, bucket) ? first : second;
  }

  // The leader of the key (a, b, proto, with mark in the protocol word) on
  // the device, for which same holds; null when the key has none.
  template <typename Same>
  [[gnu::always_inline]] ipdata* find_leader(uint32_t a, uint32_t b, uint32_t mark, uint8_t proto, uint32_t device,
                                             const Same& same) const {
    index_key k = make_key(a, b, proto, bits_);
    k.proto |= mark;
    const uint64_t h = key_hash(k, device);
    ipdata* leader = find_in(slots_.get(), nslots_, k, h, device, same);
    // While the index grows, a leader not yet moved is only in the old slots.
    if (leader == nullptr && old_nslots_ != 0) [[unlikely]]
      leader = find_in(old_slots_.get(), old_nslots_, k, h, device, same);
    return leader;
  }

  template <typename Same>
  [[gnu::always_inline]] ipdata* find_in(const index_slot* slots, size_t nslots, const index_key& k, uint64_t h,
                                         uint32_t device, const Same& same) const {
    const size_t mask = nslots - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const index_slot slot = slots[i];
      if (slot.empty()) return nullptr;
      if (!slot.tagged(h)) continue;
      ipdata* leader = slot.leader();
      if (record_key(*leader, bits_) == k && leader->on_device(device) && same(*leader))
        return leader;
    }
  }

  uint64_t record_hash(const ipdata& r) const {
    return key_hash(record_key(r, bits_), r.device());
  }

  // Puts r into the index as its key's leader. Another leader of the key
  // stays when r lies farther from the chain head (nearer is false), else r
  // takes its place.
  void insert(ipdata* r, bool nearer) {
    const index_key k = record_key(*r, bits_);
    insert_hashed(r, k, key_hash(k, r->device()), nearer);
  }

  // The same with r's key and its hash made already.
  void insert_hashed(ipdata* r, const index_key& k, uint64_t h, bool nearer) {
    const size_t mask = nslots_ - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      index_slot& slot = slots_[i];
      if (slot.empty()) {
        slot = pack(h, r);
        return;
      }
      if (!slot.tagged(h)) continue;
      const ipdata* leader = slot.leader();
      if (record_key(*leader, bits_) == k && leader->device() == r->device() && same_hosts(*leader, *r, bits_)) {
        if (nearer) slot = pack(h, r);
        return;
      }
    }
  }

  // The leader of the slots that h starts at, fetched when one of the
  // first four slots holds h's tag; whether one did.
  [[gnu::always_inline]] static bool prefetch_leader_in(const index_slot* slots, size_t nslots, uint64_t h) {
    const size_t mask = nslots - 1;
    for (size_t i = h & mask, probes = 0; probes < 4; i = (i + 1) & mask, ++probes) {
      const index_slot slot = slots[i];
      if (slot.empty()) return false;
      if (!slot.tagged(h)) continue;
      __builtin_prefetch(slot.leader(), 1);  // one line: the whole record
      return true;
    }
    return false;
  }

  void give_up();
  void set_grow_at();
  void prepare();
  void grow();
  void move_slots();
  void end_growth();

  large_array<index_slot> slots_;
  size_t nslots_ = 0;  // a power of two
  // While the index grows: the slots before it, moved to slots_ from the
  // first one on; moved_ is the first not yet hashed. old_nslots_ 0: not
  // growing.
  large_array<index_slot> old_slots_;
  size_t old_nslots_ = 0;
  size_t moved_ = 0;
  // The leaders of the last step's slots, hashed, their new slots fetched:
  // the next step places them.
  struct hashed_leader {
    ipdata* record;
    index_key key;
    uint64_t hash;
  };
  hashed_leader hashed_[MOVE_STEP];
  size_t hashed_count_ = 0;
  // The next growth's array, made ahead of it (prepare), and how many of
  // its bytes lie on pages already touched.
  large_array<index_slot> spare_;
  size_t spare_touched_ = 0;
  size_t grow_at_ = 0;
  size_t prepare_at_ = 0;
  bool valid_ = false;
  bool broken_ = false;  // no memory for slots: walk until the next reindex
  int bits_ = 0;         // the "disable" bits the keys were made for
  uint64_t generation_ = 0;
  // Mirror of the table as the index last saw it, to notice changes made
  // behind its back.
  uint32_t count_ = 0;
  ipdata* head_[TABLE_BUCKETS] = {};
  uint32_t chain_len_[TABLE_BUCKETS] = {};
  uint32_t next_serial_[TABLE_BUCKETS] = {};
};
