// The records' extensions and names (traffic_record.h).
#include "common/table/traffic_record.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

void free_record(ipdata* record) { delete record; }

namespace {

// The extensions, by number: chunks of EXTENSIONS_PER_CHUNK, the first
// number of all (0) never given, so that 0 means none. Numbers given back
// wait in a free list threaded through their device fields; a chunk once
// made is kept, as the record pool keeps its chunks.
constexpr uint32_t EXTENSION_SHIFT = 10;
constexpr uint32_t EXTENSIONS_PER_CHUNK = 1u << EXTENSION_SHIFT;

struct extension_store {
  std::vector<std::unique_ptr<record_extension[]>> chunks;
  uint32_t free = 0;  // head of the free list; 0: empty
  uint64_t next = 1;  // the next number never given

  record_extension* at(uint32_t n) { return &chunks[n >> EXTENSION_SHIFT][n & (EXTENSIONS_PER_CHUNK - 1)]; }

  uint32_t take() noexcept {
    if (free != 0) {
      const uint32_t n = free;
      free = at(n)->device;
      return n;
    }
    if (next > UINT32_MAX) return 0;  // all numbers given
    if (next >> EXTENSION_SHIFT == chunks.size()) {
      try {
        // Made before the list grows, so that a list that cannot grow
        // takes the chunk back with it.
        std::unique_ptr<record_extension[]> chunk(new record_extension[EXTENSIONS_PER_CHUNK]);
        chunks.push_back(std::move(chunk));
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
    return static_cast<uint32_t>(next++);
  }

  void give(uint32_t n) noexcept {
    at(n)->device = free;
    free = n;
  }
};

extension_store extensions;

}  // namespace

void record_extensions_start_chunk() {
  extensions.free = 0;
  extensions.next = std::max<uint64_t>(1, uint64_t{extensions.chunks.size()} << EXTENSION_SHIFT);
}

record_extension* record_extras::at(uint32_t number) { return extensions.at(number); }

record_extension* record_extras::make() noexcept {
  if (number_ == 0) {
    number_ = extensions.take();
    if (number_ == 0) return nullptr;
    *at(number_) = record_extension{};
  }
  return at(number_);
}

bool record_extras::set_device(uint32_t device) noexcept {
  if (device == 0 && number_ == 0) return true;
  record_extension* e = make();
  if (e == nullptr) return false;
  if (device != 0) device_names().hold(device);
  if (e->device != 0) device_names().release(e->device);
  e->device = device;
  return true;
}

bool record_extras::set_user(uint32_t user) noexcept {
  if (user == 0 && number_ == 0) return true;
  record_extension* e = make();
  if (e == nullptr) return false;
  if (user != 0) user_names().hold(user - 1);
  if (e->user != 0) user_names().release(e->user - 1);
  e->user = user;
  return true;
}

void record_extras::hold_names() const noexcept {
  const record_extension& e = *at(number_);
  if (e.device != 0) device_names().hold(e.device);
  if (e.user != 0) user_names().hold(e.user - 1);
}

void record_extras::release_names() const noexcept {
  const record_extension& e = *at(number_);
  if (e.device != 0) device_names().release(e.device);
  if (e.user != 0) user_names().release(e.user - 1);
}

void record_extras::release() noexcept {
  if (number_ == 0) return;
  release_names();
  extensions.give(number_);
  number_ = 0;
}

record_extras::record_extras(const record_extras& other) {
  if (other.number_ == 0) return;
  if (record_extension* e = make()) {
    *e = *at(other.number_);
    hold_names();
  } else {
    throw std::bad_alloc();
  }
}

// A copy made first, then swapped in: the one before goes, with its names,
// as the copy ends.
record_extras& record_extras::operator=(const record_extras& other) {
  if (this != &other) {
    record_extras copy(other);
    std::swap(number_, copy.number_);
  }
  return *this;
}

bool ipdata::set_device_name(std::string_view name) noexcept {
  try {
    return set_device(device_of(name));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ipdata::set_user(std::string_view name) noexcept {
  uint32_t id;
  try {
    id = user_names().intern(name);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return extras.set_user(id + 1);
}
