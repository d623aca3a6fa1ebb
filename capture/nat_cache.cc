/*
 * Keeps NAT mappings in a hash table with linear probing. A probe starts at the key's home slot
 * and steps on, wrapping with mask_, until it meets the key or an unused slot. The slot count
 * stays a power of two for the mask, and insert keeps at least half the slots unused so that every
 * probe ends.
 */
#include "capture/nat_cache.h"

nat_cache::nat_cache() : slots_(FIRST_SLOTS), mask_(FIRST_SLOTS - 1) {}

void nat_cache::grow() {
  std::vector<slot> old(2 * slots_.size());
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const slot& s : old) {
    if (!s.used) continue;
    size_t i = home(s.key);
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

size_t nat_cache::home(const nat_key& key) const {
  const uint64_t packed = (uint64_t{key.remote} << 32) | (uint64_t{key.remote_port} << 16) |
                          key.external_port;
  // Bits 32 and up are used because the lower bits of the product depend on the ports alone.
  const uint64_t mixed = (packed ^ (uint64_t{key.proto} << 56)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(mixed >> 32) & mask_;
}

bool nat_cache::insert(const nat_key& key, nat_inside inside) {
  size_t i = home(key);
  while (slots_[i].used) {
    if (slots_[i].key == key) {
      slots_[i].inside = inside;
      return true;
    }
    i = (i + 1) & mask_;
  }
  // Tested after the probe, so a full table still replaces the mapping of a key it holds.
  if (size_ >= CAPACITY) {
    ++refused_;
    return false;
  }
  // With 1024 slots, the 513th mapping gives 1026 > 1024 and doubles the table; homes change with
  // the mask, so the free slot is sought again.
  if (2 * (size_ + 1) > slots_.size()) {
    grow();
    i = home(key);
    while (slots_[i].used) i = (i + 1) & mask_;
  }
  slots_[i] = slot{key, inside, true};
  ++size_;
  return true;
}

void nat_cache::erase(const nat_key& key) {
  size_t i = home(key);
  while (slots_[i].used && !(slots_[i].key == key)) i = (i + 1) & mask_;
  if (!slots_[i].used) return;
  // Linear probing without markers: the entries after the hole that cannot
  // be found past it move back into it.
  size_t hole = i;
  // With homes 5, 5, 6 in slots 5, 6, 7, erasing slot 5 moves 6 into 5, then 7 into 6.
  for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
    const size_t want = home(slots_[j].key);
    // j may fill the hole when its home does not lie cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole].used = false;
  --size_;
}

// The pointer aims into the table: use it before the next insert or erase, which may move entries.
const nat_inside* nat_cache::find(const nat_key& key) const {
  for (size_t i = home(key); slots_[i].used; i = (i + 1) & mask_)
    if (slots_[i].key == key) return &slots_[i].inside;
  return nullptr;
}

void nat_cache::clear() {
  for (slot& s : slots_) s.used = false;
  size_ = 0;
}
