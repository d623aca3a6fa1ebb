#include "common/table/record_pool.h"

#include "common/base/large_memory.h"

static_assert(record_pool::CHUNK_BYTES % record_pool::SLOT == 0);

void* record_pool::take_from_new_chunk() noexcept {
  auto* chunk = static_cast<char*>(large_alloc(CHUNK_BYTES));
  if (chunk == nullptr) {
    --live_;
    return nullptr;
  }
  auto* header = reinterpret_cast<chunk_header*>(chunk);
  header->owner = this;
  header->next = chunks_;
  chunks_ = header;
  next_ = chunk + 2 * SLOT;
  end_ = chunk + CHUNK_BYTES;
  return chunk + SLOT;
}

record_pool::~record_pool() {
  if (live_ == 0) {
    while (chunks_ != nullptr) {
      chunk_header* next = chunks_->next;
      large_free(chunks_, CHUNK_BYTES);
      chunks_ = next;
    }
    return;
  }
  // Never destroyed, so that a record freed after its table is gone still
  // finds a pool to go back to.
  static record_pool* const outliving = new record_pool;
  for (chunk_header* c = chunks_; c != nullptr; c = c->next) c->owner = outliving;
  outliving->live_ += live_;
}
