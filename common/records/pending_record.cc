#include "common/records/pending_record.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/table/chain_walk.h"

namespace {

// The records in the order they are written: the chains are followed all
// at once (chain_walk.h), and each record they give, each chain's in its
// order, then goes to its place, bucket by bucket: sized(n) tells how many
// there are, then place(i, record) comes for the record that is i-th (from
// 0) in that order; each chain from its tail when start says so. size_hint
// is how many there are likely to be.
template <typename Sized, typename Place>
void place_in_order(ipdata* const* list, size_t size_hint, chain_start start, Sized sized, Place place) {
  std::vector<const ipdata*> seen;
  std::vector<uint16_t> bucket_of;
  seen.reserve(size_hint);
  bucket_of.reserve(size_hint);
  walk_chains<chain_fetch::link>(list, [&](int bucket, const ipdata* r) {
    seen.push_back(r);
    bucket_of.push_back(static_cast<uint16_t>(bucket));
  });
  std::vector<size_t> next(TABLE_BUCKETS + 1, 0);
  for (uint16_t b : bucket_of) ++next[b + 1u];
  for (int b = 0; b < TABLE_BUCKETS; ++b) next[b + 1] += next[b];
  sized(seen.size());
  if (start == chain_start::head) {
    for (size_t i = 0; i < seen.size(); ++i) place(next[bucket_of[i]]++, seen[i]);
  } else {
    // next[b + 1] is where bucket b ends: its chain fills its room backwards.
    for (size_t i = 0; i < seen.size(); ++i) place(--next[bucket_of[i] + 1u], seen[i]);
  }
}

}  // namespace

std::string new_origin() {
  unsigned char bytes[16];
  ssize_t got = getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters here: the clock, the pid and a counter.
    static uint64_t counter = 0;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t parts[2] = {static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec),
                         (static_cast<uint64_t>(getpid()) << 32) ^ ++counter};
    memcpy(bytes, parts, sizeof bytes);
  }
  static const char hex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    text[2 * i] = hex[bytes[i] >> 4];
    text[2 * i + 1] = hex[bytes[i] & 0xF];
  }
  return text;
}

bool valid_origin(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<const ipdata*> table_records(ipdata* const* list) {
  std::vector<const ipdata*> records;
  place_in_order(
      list, 0, chain_start::head, [&](size_t n) { records.resize(n); },
      [&](size_t i, const ipdata* r) { records[i] = r; });
  return records;
}

std::vector<pending_record> pending_records(ipdata* const* list, std::string_view origin, size_t count,
                                            chain_start start) {
  std::vector<pending_record> records;
  place_in_order(
      list, count, start, [&](size_t n) { records.resize(n); },
      [&](size_t i, const ipdata* r) { records[i] = {r, origin, i + 1}; });
  return records;
}

std::vector<pending_record> pending_from(const std::vector<spooled_record>& loaded) {
  std::vector<pending_record> out;
  out.reserve(loaded.size());
  for (const spooled_record& s : loaded) out.push_back({&s.record, s.origin, s.seq});
  return out;
}
