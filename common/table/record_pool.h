// The record pool: the memory of the traffic records.
//
// Records are made one at a time but freed by the hundred thousand after each
// flush; a free list over chunks makes both a few instructions, and the
// slots' alignment keeps a record in one cache line (malloc's 16-byte
// alignment would split most records over two). Chunks are kept
// for later records, as malloc would keep the memory. Under AddressSanitizer
// records come from the global allocator, so that it still sees every
// record's bounds and lifetime.
//
// ipdata's operator new and delete (traffic_record.h) are the pool's users;
// taking and giving back a slot are inline, so a new record costs no call.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TOLLMARK_RECORD_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLLMARK_RECORD_POOL 0
#endif
#endif
#ifndef TOLLMARK_RECORD_POOL
#define TOLLMARK_RECORD_POOL 1
#endif

namespace record_pool {

constexpr size_t SLOT = 64;
constexpr size_t CACHE_LINE = 64;
// A chunk is one huge page (large_memory.h): the records of a large table
// are read at random, and with small pages nearly every read would miss
// the TLB as well.
constexpr size_t CHUNK_BYTES = size_t{2} << 20;

struct free_slot {
  free_slot* next;
};

struct state {
  free_slot* free = nullptr;
  char* next = nullptr;  // unused slots of the newest chunk
  char* end = nullptr;
};

extern state pool;

// A slot of a new chunk; null when the chunk cannot be had.
void* take_from_new_chunk() noexcept;

// A slot of SLOT bytes, cache-line aligned; null without memory.
inline void* take() noexcept {
  if (pool.free != nullptr) {
    free_slot* slot = pool.free;
    pool.free = slot->next;
    // The slots given back after a flush lie all over the pool: the next
    // one's link is fetched now, so that the next new record need not wait
    // for it.
    __builtin_prefetch(pool.free);
    return slot;
  }
  if (pool.next == pool.end) return take_from_new_chunk();
  void* slot = pool.next;
  pool.next += SLOT;
  return slot;
}

inline void give(void* p) noexcept {
  auto* slot = static_cast<free_slot*>(p);
  slot->next = pool.free;
  pool.free = slot;
}

}  // namespace record_pool

// Makes the next record take a new chunk of the pool, as the first record
// does, so that tests can make that chunk fail. The spare slots are given up.
void record_pool_start_chunk();
