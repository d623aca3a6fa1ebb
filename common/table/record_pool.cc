#include "common/table/record_pool.h"

#include <cstdint>
#include <new>

#include "common/base/large_memory.h"

namespace record_pool {

static_assert(CHUNK_BYTES % SLOT == 0);

state pool;

void* take_from_new_chunk() noexcept {
  auto* chunk = static_cast<char*>(large_alloc(CHUNK_BYTES));
  if (chunk == nullptr) return nullptr;
  pool.next = chunk + SLOT;
  pool.end = chunk + CHUNK_BYTES;
  return chunk;
}

}  // namespace record_pool

void record_pool_start_chunk() {
  record_pool::pool.free = nullptr;
  record_pool::pool.next = record_pool::pool.end = nullptr;
}
