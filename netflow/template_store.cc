/*
 * Keeps templates in a fixed slot array, reached through a hash index of slot numbers, with a
 * stack of free numbers beside it. Learning, lookup and withdrawal of one key probe the index
 * through index_of, and removals go through remove_at, which keeps index, stack and size in step.
 * A pointer from find leads into a slot, so a later learn may overwrite what it shows.
 */
#include "netflow/template_store.h"

#include <algorithm>
#include <iterator>

// Lengths 4, variable and 2 give min_length 4 + 1 + 2 = 7.
void flow_template::measure() {
  min_length = 0;
  variable = false;
  for (unsigned i = 0; i < field_count; ++i) {
    if (fields[i].length == VARIABLE_LENGTH) {
      variable = true;
      min_length += 1;  // the length byte of an empty value
    } else {
      min_length += fields[i].length;
    }
  }
}

bool flow_template::same_definition(const flow_template& other) const {
  if (options != other.options || scope_count != other.scope_count || field_count != other.field_count)
    return false;
  for (unsigned i = 0; i < field_count; ++i)
    if (fields[i].type != other.fields[i].type || fields[i].length != other.fields[i].length) return false;
  return true;
}

template_store::template_store() { reset(); }

void template_store::reset() {
  std::fill(std::begin(index_), std::end(index_), EMPTY);
  for (size_t i = 0; i < CAPACITY; ++i) {
    slots_[i].used = false;
    // Filled downwards so that slot 0 is on top and handed out first.
    free_[i] = static_cast<uint16_t>(CAPACITY - 1 - i);
  }
  free_count_ = CAPACITY;
  size_ = 0;
  counts_ = {};
}

size_t template_store::home(const template_key& key) {
  uint64_t h = key.exporter;
  h = h * 0x9E3779B97F4A7C15ull ^ key.domain;
  // The version sits above the 16 id bits, so the two cannot overlap: version 10 with id 256 gives
  // 655616.
  h = h * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(key.version) << 16 | key.id);
  h *= 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(h >> 40) & (INDEX_SLOTS - 1);
}

size_t template_store::index_of(const template_key& key) const {
  for (size_t n = 0, at = home(key); n < INDEX_SLOTS; ++n, at = (at + 1) & (INDEX_SLOTS - 1)) {
    // An empty position ends the probe run, which is why remove_at must leave no gap inside one.
    if (index_[at] == EMPTY) return INDEX_SLOTS;
    if (slots_[index_[at]].t.key == key) return at;
  }
  return INDEX_SLOTS;
}

void template_store::remove_at(size_t hole) {
  const uint16_t number = index_[hole];
  slots_[number].used = false;
  free_[free_count_++] = number;
  --size_;
  // Backward shift: later entries of the probe run move up, so no lookup
  // stops early at the hole.
  index_[hole] = EMPTY;
  for (size_t at = (hole + 1) & (INDEX_SLOTS - 1); index_[at] != EMPTY; at = (at + 1) & (INDEX_SLOTS - 1)) {
    const size_t want = home(slots_[index_[at]].t.key);
    // An entry may move only if its home is not after the hole, counted around the ring. With the
    // hole at 10 and an entry at 12, home 9 moves but home 11 stays, since a probe from 11 would
    // miss it at 10. The second form covers a run that wrapped: hole 8190, entry at 1, home 8189
    // moves, home 0 stays.
    const bool movable = hole <= at ? (want <= hole || want > at) : (want <= hole && want > at);
    if (movable) {
      index_[hole] = index_[at];
      index_[at] = EMPTY;
      hole = at;
    }
  }
}

template_store::learned template_store::learn(const flow_template& t, time_t now) {
  const size_t at = index_of(t.key);
  if (at != INDEX_SLOTS) {
    slot& s = slots_[index_[at]];
    s.refreshed = now;
    if (s.t.same_definition(t)) {
      ++counts_.refreshed;
      return learned::refreshed;
    }
    // The key is equal, so the slot is overwritten in place and the index stays valid.
    s.t = t;
    ++counts_.replaced;
    return learned::replaced;
  }
  if (free_count_ == 0) expire(now);
  if (free_count_ == 0) {
    ++counts_.refused;
    return learned::refused;
  }
  const uint16_t number = free_[--free_count_];
  slots_[number].t = t;
  slots_[number].refreshed = now;
  slots_[number].used = true;
  // Probed only after expire, which may have shifted index entries.
  size_t pos = home(t.key);
  while (index_[pos] != EMPTY) pos = (pos + 1) & (INDEX_SLOTS - 1);
  index_[pos] = number;
  ++size_;
  ++counts_.added;
  return learned::added;
}

const flow_template* template_store::find(const template_key& key, time_t now) {
  const size_t at = index_of(key);
  if (at == INDEX_SLOTS) return nullptr;
  const slot& s = slots_[index_[at]];
  // An age of exactly 5400 seconds is still valid; 5401 is not.
  if (now - s.refreshed > LIFETIME) {
    remove_at(at);
    ++counts_.expired;
    return nullptr;
  }
  return &s.t;
}

bool template_store::withdraw(const template_key& key) {
  const size_t at = index_of(key);
  if (at == INDEX_SLOTS) return false;
  remove_at(at);
  ++counts_.withdrawn;
  return true;
}

size_t template_store::withdraw_all(uint32_t exporter, uint8_t version, uint32_t domain, bool options) {
  size_t gone = 0;
  // A shift that wraps past the end brings back only entries already looked at, so none is missed.
  for (size_t at = 0; at < INDEX_SLOTS;) {
    if (index_[at] != EMPTY) {
      const flow_template& t = slots_[index_[at]].t;
      if (t.key.exporter == exporter && t.key.version == version && t.key.domain == domain &&
          t.options == options) {
        remove_at(at);  // may shift another entry into at: look at it again
        ++gone;
        continue;
      }
    }
    ++at;
  }
  counts_.withdrawn += gone;
  return gone;
}

size_t template_store::expire(time_t now) {
  size_t gone = 0;
  for (size_t at = 0; at < INDEX_SLOTS;) {
    if (index_[at] != EMPTY && now - slots_[index_[at]].refreshed > LIFETIME) {
      remove_at(at);
      ++gone;
      continue;
    }
    ++at;
  }
  counts_.expired += gone;
  return gone;
}
