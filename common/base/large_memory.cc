#include "common/base/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

large_alloc_refusal& large_alloc_refuses() {
  static constinit large_alloc_refusal refuses = nullptr;
  return refuses;
}

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t HUGE_PAGE = size_t{2} << 20;

size_t whole_pages(size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

}  // namespace

void* large_alloc(size_t bytes) noexcept {
  if (large_alloc_refuses() != nullptr && large_alloc_refuses()(bytes)) return nullptr;
  bytes = whole_pages(bytes == 0 ? 1 : bytes);
  if (bytes < HUGE_PAGE) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Huge pages cover only whole, aligned 2 MiB: more is mapped, and what
  // lies before the first boundary and past the end is given back.
  void* mapped = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~uintptr_t{HUGE_PAGE - 1};
  if (aligned != start) munmap(mapped, aligned - start);
  const uintptr_t tail = aligned + bytes;
  const uintptr_t end = start + bytes + HUGE_PAGE;
  if (end != tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the memory serves as well, slower.
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void large_free(void* p, size_t bytes) noexcept {
  if (p != nullptr) munmap(p, whole_pages(bytes == 0 ? 1 : bytes));
}
