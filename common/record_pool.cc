#include "common/record_pool.h"

#include <cstdint>
#include <new>

#include "common/traffic_table.h"

namespace record_pool {

namespace {

// A chunk, with room to align it, stays within a page: a new record never
// asks for much memory at once.
constexpr size_t SLOTS_PER_CHUNK = 62;
static_assert(sizeof(ipdata) <= SLOT, "a record must fit its pool slot");
static_assert(alignof(ipdata) <= CACHE_LINE, "pool slots are cache-line aligned");

}  // namespace

state pool;

void* take_from_new_chunk() noexcept {
  void* raw = ::operator new(SLOTS_PER_CHUNK * SLOT + CACHE_LINE, std::nothrow);
  if (raw == nullptr) return nullptr;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + CACHE_LINE - 1) & ~uintptr_t{CACHE_LINE - 1};
  pool.next = reinterpret_cast<char*>(at);
  pool.end = pool.next + SLOTS_PER_CHUNK * SLOT;
  void* slot = pool.next;
  pool.next += SLOT;
  return slot;
}

}  // namespace record_pool

void record_pool_start_chunk() {
  record_pool::pool.free = nullptr;
  record_pool::pool.next = record_pool::pool.end = nullptr;
}
