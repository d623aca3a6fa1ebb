/*
 * Keeps learned templates in fixed slots that never move, and finds them through a hash index from
 * key to slot number; a second index finds the record of each exporter that holds templates. Free
 * slots and free exporter records are taken from two stacks. Learning is the one way in, and every
 * single removal, whether by withdrawal, expiry or lack of room, goes through remove_at, which
 * keeps indexes, stacks and held counts in step. The caller of remove_at adds to the counter that
 * names the reason.
 */
#include "netflow/template_store.h"

#include <algorithm>
#include <iterator>

// Starts from zero, so it can run again on the same template. Fields of 4 bytes, variable and 2
// bytes give 4 + 1 + 2 = 7.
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

// Field order counts, since it fixes where each value lies in a record. The key is not compared:
// learn has already matched it.
bool flow_template::same_definition(const flow_template& other) const {
  if (options != other.options || scope_count != other.scope_count || field_count != other.field_count)
    return false;
  for (unsigned i = 0; i < field_count; ++i)
    if (fields[i].type != other.fields[i].type || fields[i].length != other.fields[i].length) return false;
  return true;
}

template_store::template_store() { reset(); }

void template_store::reset() {
  index_.clear();
  holder_index_.clear();
  for (size_t i = 0; i < CAPACITY; ++i) {
    states_[i] = slot_state{};
    // Filled downwards, so that slot 0 is on top and handed out first. Old templates stay in
    // slots_, unreachable once the index is empty.
    free_[i] = static_cast<uint16_t>(CAPACITY - 1 - i);
    holders_[i] = holder{};
    free_holders_[i] = static_cast<uint16_t>(CAPACITY - 1 - i);
  }
  free_count_ = CAPACITY;
  size_ = 0;
  free_holder_count_ = CAPACITY;
  holder_count_ = 0;
  pending_refusals_ = 0;
  counts_ = {};
}

size_t template_store::home(const template_key& key) {
  uint64_t h = exporter_hash(key.exporter);
  h = h * 0x9E3779B97F4A7C15ull ^ key.domain;
  // The id fills the low 16 bits and the version sits above it, so the two cannot overlap.
  h = h * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(key.version) << 16 | key.id);
  h *= 0xC2B2AE3D27D4EB4Full;
  return slot_index<INDEX_SLOTS>::position_of(h >> 40);
}

size_t template_store::holder_home(const exporter_address& exporter) {
  return slot_index<INDEX_SLOTS>::position_of((exporter_hash(exporter) * 0x9E3779B97F4A7C15ull) >> 40);
}

size_t template_store::index_of(const template_key& key) const {
  return index_.find(home(key), [&](uint16_t n) { return slots_[n].t.key == key; });
}

size_t template_store::holder_of(const exporter_address& exporter) const {
  return holder_index_.find(holder_home(exporter), [&](uint16_t n) { return holders_[n].exporter == exporter; });
}

size_t template_store::share() const {
  // With 7 holders 4096 / 8 gives 512, with 8 it gives 455. With 4096 holders the division gives
  // 0, which the lower bound raises to 1.
  return std::max<size_t>(1, std::min(MOST_PER_EXPORTER, CAPACITY / (holder_count_ + 1)));
}

size_t template_store::held_by(const exporter_address& exporter) const {
  const size_t at = holder_of(exporter);
  return at == INDEX_SLOTS ? 0 : holders_[holder_index_.at(at)].held;
}

// Takes a position in index_, not a slot number. Positions found earlier may be stale afterwards,
// because erasing can shift entries.
void template_store::remove_at(size_t position) {
  const uint16_t number = index_.at(position);
  index_.erase(position, [&](uint16_t n) { return home(slots_[n].t.key); });
  slot_state& state = states_[number];
  state.used = false;
  free_[free_count_++] = number;
  --size_;
  holder& h = holders_[state.holder];
  if (--h.held == 0) {
    // Its last template: the exporter holds nothing and takes no share.
    if (h.report_pending) --pending_refusals_;
    // The lookup needs h.exporter, so the holder is cleared only after this. Clearing also drops
    // the time of the last report: if the exporter returns, its next refusal is noted at once.
    holder_index_.erase(holder_of(h.exporter), [&](uint16_t n) { return holder_home(holders_[n].exporter); });
    free_holders_[free_holder_count_++] = state.holder;
    --holder_count_;
    h = holder{};
  }
  state.holder = NO_HOLDER;
}

// Walks the holders, then the slot states. On a tie the lowest number wins, both for the holder
// and for the template.
void template_store::give_up_oldest() {
  uint16_t largest = NO_HOLDER;
  for (size_t n = 0; n < CAPACITY; ++n)
    if (holders_[n].held != 0 && (largest == NO_HOLDER || holders_[n].held > holders_[largest].held))
      largest = static_cast<uint16_t>(n);
  if (largest == NO_HOLDER) return;
  size_t oldest = CAPACITY;
  for (size_t n = 0; n < CAPACITY; ++n)
    if (states_[n].used && states_[n].holder == largest &&
        (oldest == CAPACITY || states_[n].refreshed < states_[oldest].refreshed))
      oldest = n;
  if (oldest == CAPACITY) return;
  remove_at(index_of(slots_[oldest].t.key));
  ++counts_.given_up;
}

void template_store::note_refusal(uint16_t number, const template_key& key, size_t held, size_t share, time_t now) {
  ++counts_.refused_share;
  holder& h = holders_[number];
  // Each refusal is counted, but only the first is kept for the report. One noted at second 1000
  // silences those up to 4599; at 4600 another can be noted, if the first has been taken.
  if (h.report_pending || (h.reported && now - h.reported_at < REFUSAL_REPORT_INTERVAL)) return;
  h.report_pending = true;
  h.reported = true;
  h.reported_at = now;
  h.refusal = {.exporter = key.exporter, .id = key.id, .held = held, .share = share};
  ++pending_refusals_;
}

template_store::learned template_store::learn(const flow_template& t, time_t now) {
  const size_t at = index_of(t.key);
  if (at != INDEX_SLOTS) {
    const uint16_t number = index_.at(at);
    // A known key skips the share check, as it needs no new slot: an exporter at its share can
    // still refresh and replace.
    states_[number].refreshed = now;
    slot& s = slots_[number];
    if (s.t.same_definition(t)) {
      ++counts_.refreshed;
      return learned::refreshed;
    }
    s.t = t;
    ++counts_.replaced;
    return learned::replaced;
  }
  // A new template: within its exporter's share only.
  const size_t holder_at = holder_of(t.key.exporter);
  if (holder_at != INDEX_SLOTS) {
    const uint16_t number = holder_index_.at(holder_at);
    const size_t limit = share();
    // The count can exceed the limit, not just reach it: 512 templates held by one exporter stay
    // when 15 holders bring the share down to 256.
    if (holders_[number].held >= limit) {
      note_refusal(number, t.key, holders_[number].held, limit, now);
      return learned::refused;
    }
  }
  // Expired templates go first, so a live one is given up only when none has expired.
  if (free_count_ == 0) expire(now);
  if (free_count_ == 0) give_up_oldest();
  if (free_count_ == 0) {
    ++counts_.refused;
    return learned::refused;
  }
  // The room made may have taken the exporter's last template.
  size_t holder_position = holder_of(t.key.exporter);
  uint16_t owner;
  if (holder_position != INDEX_SLOTS) {
    owner = holder_index_.at(holder_position);
  } else {
    // Cannot run empty: a free slot means fewer than CAPACITY templates, and each holder has at
    // least one.
    owner = free_holders_[--free_holder_count_];
    holders_[owner] = holder{};
    holders_[owner].exporter = t.key.exporter;
    holder_index_.insert(holder_home(t.key.exporter), owner);
    ++holder_count_;
  }
  ++holders_[owner].held;
  const uint16_t number = free_[--free_count_];
  slots_[number].t = t;
  states_[number] = {.refreshed = now, .holder = owner, .used = true};
  index_.insert(home(t.key), number);
  ++size_;
  ++counts_.added;
  return learned::added;
}

// A lookup does not extend the lifetime; only learn does. The pointer leads into the slot itself,
// so a later learn may overwrite what it shows.
const flow_template* template_store::find(const template_key& key, time_t now) {
  const size_t at = index_of(key);
  if (at == INDEX_SLOTS) return nullptr;
  const uint16_t number = index_.at(at);
  if (now - states_[number].refreshed > LIFETIME) {
    remove_at(at);
    ++counts_.expired;
    return nullptr;
  }
  return &slots_[number].t;
}

bool template_store::withdraw(const template_key& key) {
  const size_t at = index_of(key);
  if (at == INDEX_SLOTS) return false;
  remove_at(at);
  ++counts_.withdrawn;
  return true;
}

size_t template_store::withdraw_all(const exporter_address& exporter, uint8_t version, uint32_t domain,
                                    bool options) {
  size_t gone = 0;
  for (size_t at = 0; at < INDEX_SLOTS;) {
    const uint16_t number = index_.at(at);
    if (number != slot_index<INDEX_SLOTS>::EMPTY) {
      const flow_template& t = slots_[number].t;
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
    const uint16_t number = index_.at(at);
    // EMPTY is no slot number, so it is tested before states_ is indexed. A template exactly
    // LIFETIME seconds old is still kept, as in find.
    if (number != slot_index<INDEX_SLOTS>::EMPTY && now - states_[number].refreshed > LIFETIME) {
      remove_at(at);
      ++gone;
      continue;
    }
    ++at;
  }
  counts_.expired += gone;
  return gone;
}
