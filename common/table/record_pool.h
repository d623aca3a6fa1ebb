// The record pool: the memory of one traffic table's records.
//
// Records are made one at a time but freed by the hundred thousand after each
// flush; a free list over chunks makes both a few instructions, and the
// slots' alignment keeps a record in one cache line (malloc's 16-byte
// alignment would split most records over two). Chunks are kept
// for later records, as malloc would keep the memory. Under AddressSanitizer
// records come from the global allocator, so that it still sees every
// record's bounds and lifetime.
//
// Each table owns its pool (record_table::pool): records are made from the
// table's pool (ipdata's operator new takes it), and a freed record goes back
// to the pool of the chunk it lies in, which the chunk's first slot names,
// so that the code that frees records (the flush, the hand-over, the
// clearing of the tables) needs no table. Taking and giving back a slot are
// inline, so a new record costs no call.
#pragma once

#include <cstddef>
#include <cstdint>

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

class record_pool {
 public:
  static constexpr size_t SLOT = 64;
  static constexpr size_t CACHE_LINE = 64;
  // A chunk is one huge page (large_memory.h), aligned to its size: the
  // records of a large table are read at random, and with small pages
  // nearly every read would miss the TLB as well; the alignment finds a
  // slot's chunk, and so its pool.
  static constexpr size_t CHUNK_BYTES = size_t{2} << 20;

  record_pool() = default;
  // Gives the chunks back when no record of the pool lives any more; records
  // that outlive their table (a batch left to the process's exit) keep
  // their chunks, which then go to a pool that is never destroyed.
  ~record_pool();
  record_pool(const record_pool&) = delete;
  record_pool& operator=(const record_pool&) = delete;

  // A slot of SLOT bytes, cache-line aligned; null without memory.
  void* take() noexcept {
    ++live_;
    if (free_ != nullptr) {
      free_slot* slot = free_;
      free_ = slot->next;
      // The slots given back after a flush lie all over the pool: the next
      // one's link is fetched now, so that the next new record need not
      // wait for it.
      __builtin_prefetch(free_);
      return slot;
    }
    if (next_ == end_) return take_from_new_chunk();
    void* slot = next_;
    next_ += SLOT;
    return slot;
  }

  // Back to the pool of the slot's chunk.
  static void give(void* p) noexcept {
    auto* slot = static_cast<free_slot*>(p);
    record_pool& owner = *chunk_of(p)->owner;
    slot->next = owner.free_;
    owner.free_ = slot;
    --owner.live_;
  }

  // Makes the next record take a new chunk, as the first record does, so
  // that tests can make that chunk fail. The spare slots are given up.
  void start_chunk() noexcept {
    free_ = nullptr;
    next_ = end_ = nullptr;
  }

 private:
  struct free_slot {
    free_slot* next;
  };
  // The first slot of every chunk.
  struct chunk_header {
    record_pool* owner;
    chunk_header* next;  // the pool's chunk made before this one
  };
  static_assert(sizeof(chunk_header) <= SLOT);

  static chunk_header* chunk_of(void* p) {
    return reinterpret_cast<chunk_header*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{CHUNK_BYTES - 1});
  }
  // A slot of a new chunk; null when the chunk cannot be had.
  void* take_from_new_chunk() noexcept;

  free_slot* free_ = nullptr;
  char* next_ = nullptr;  // unused slots of the newest chunk
  char* end_ = nullptr;
  chunk_header* chunks_ = nullptr;  // the newest first
  uint64_t live_ = 0;               // slots taken and not given back
};
