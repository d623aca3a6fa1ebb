#include "common/pending_record.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/chain_walk.h"

namespace {

// The records in the order they are written: the chains are followed all
// at once (chain_walk.h), and the records they give, each chain's in its
// order, are then placed bucket by bucket. size_hint is how many there are
// likely to be.
std::vector<const ipdata*> ordered_records(ipdata* const* list, size_t size_hint) {
  std::vector<const ipdata*> seen;
  std::vector<uint16_t> bucket_of;
  seen.reserve(size_hint);
  bucket_of.reserve(size_hint);
  walk_chains<chain_fetch::link>(list, [&](int bucket, const ipdata* r) {
    seen.push_back(r);
    bucket_of.push_back(static_cast<uint16_t>(bucket));
  });
  std::vector<size_t> place(TABLE_BUCKETS + 1, 0);
  for (uint16_t b : bucket_of) ++place[b + 1u];
  for (int b = 0; b < TABLE_BUCKETS; ++b) place[b + 1] += place[b];
  std::vector<const ipdata*> ordered(seen.size());
  for (size_t i = 0; i < seen.size(); ++i) ordered[place[bucket_of[i]]++] = seen[i];
  return ordered;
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

std::vector<const ipdata*> table_records(ipdata* const* list) { return ordered_records(list, 0); }

std::vector<pending_record> pending_records(ipdata* const* list, std::string_view origin, size_t count) {
  const std::vector<const ipdata*> ordered = ordered_records(list, count);
  std::vector<pending_record> records;
  records.reserve(ordered.size());
  uint64_t seq = 0;
  for (const ipdata* r : ordered) records.push_back({r, origin, ++seq});
  return records;
}

std::vector<pending_record> pending_from(const std::vector<spooled_record>& loaded) {
  std::vector<pending_record> out;
  out.reserve(loaded.size());
  for (const spooled_record& s : loaded) out.push_back({&s.record, s.origin, s.seq});
  return out;
}
