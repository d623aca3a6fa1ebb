#include "common/pending_record.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

// Following a chain waits for one record after the other: a few chains are
// followed side by side, so that their misses overlap, and each one's
// records are handed on in bucket order.
template <typename Emit>
void walk_table(ipdata* const* list, Emit emit) {
  constexpr int LANES = 8;
  static_assert(TABLE_BUCKETS % LANES == 0);
  std::vector<const ipdata*> lane[LANES];
  for (int first = 0; first < TABLE_BUCKETS; first += LANES) {
    const ipdata* at[LANES];
    int going = 0;
    for (int k = 0; k < LANES; ++k) {
      at[k] = list[first + k];
      lane[k].clear();
      if (at[k] != nullptr) ++going;
    }
    while (going > 0)
      for (int k = 0; k < LANES; ++k) {
        if (at[k] == nullptr) continue;
        lane[k].push_back(at[k]);
        at[k] = at[k]->next;
        if (at[k] == nullptr) --going;
      }
    for (const std::vector<const ipdata*>& l : lane)
      for (const ipdata* r : l) emit(r);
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
  walk_table(list, [&](const ipdata* r) { records.push_back(r); });
  return records;
}

std::vector<pending_record> pending_records(ipdata* const* list, std::string_view origin, size_t count) {
  std::vector<pending_record> records;
  records.reserve(count);
  uint64_t seq = 0;
  walk_table(list, [&](const ipdata* r) { records.push_back({r, origin, ++seq}); });
  return records;
}

std::vector<pending_record> pending_from(const std::vector<spooled_record>& loaded) {
  std::vector<pending_record> out;
  out.reserve(loaded.size());
  for (const spooled_record& s : loaded) out.push_back({&s.record, s.origin, s.seq});
  return out;
}
