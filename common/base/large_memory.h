// Memory for the traffic table's large parts (the record pool's chunks, the
// index's slots): whole pages from the kernel, which is asked to back them
// with huge pages. A table of millions of records is read at random, one
// record or slot a packet; with 4 KiB pages nearly every such read also
// misses the TLB, and the page walk costs about as much as the read itself.
#pragma once

#include <cstddef>
#include <utility>

// Zeroed memory of bytes (rounded up to whole pages; from 2 MiB on aligned
// to 2 MiB); null without memory. large_free takes the same bytes back.
void* large_alloc(size_t bytes) noexcept;
void large_free(void* p, size_t bytes) noexcept;

// Asked before every large_alloc when set: true refuses it, as if there
// were no memory. Tests drive the table's out-of-memory roads with it; one
// for the process, as its memory is.
using large_alloc_refusal = bool (*)(size_t bytes);
large_alloc_refusal& large_alloc_refuses();

// An array of T in large memory, zeroed when made; T must be trivial.
template <typename T>
class large_array {
 public:
  large_array() = default;
  ~large_array() { reset(); }
  large_array(const large_array&) = delete;
  large_array& operator=(const large_array&) = delete;
  large_array(large_array&& other) noexcept { swap(other); }
  large_array& operator=(large_array&& other) noexcept {
    swap(other);
    return *this;
  }

  // n zeroed elements; false without memory (the array is then as it was).
  static large_array make(size_t n) noexcept {
    large_array a;
    a.data_ = static_cast<T*>(large_alloc(n * sizeof(T)));
    if (a.data_ != nullptr) a.size_ = n;
    return a;
  }
  explicit operator bool() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }
  void reset() noexcept {
    if (data_ != nullptr) large_free(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

 private:
  void swap(large_array& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  T* data_ = nullptr;
  size_t size_ = 0;
};
