// An open-addressing index of slot numbers: the entries (templates,
// exporters) live in a fixed array of their owner, and the index finds one
// by its key through linear probing from the key's home position. Removal
// shifts the later entries of a probe run back, so no lookup stops early at
// a hole. Fixed in size: nothing here allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

template <size_t POSITIONS>
class slot_index {
  static_assert((POSITIONS & (POSITIONS - 1)) == 0, "POSITIONS is a power of two");

 public:
  static constexpr uint16_t EMPTY = 0xFFFF;
  static constexpr size_t ABSENT = POSITIONS;

  slot_index() { clear(); }
  void clear() { std::fill(std::begin(numbers_), std::end(numbers_), EMPTY); }

  static constexpr size_t positions() { return POSITIONS; }
  static size_t position_of(uint64_t hash) { return static_cast<size_t>(hash) & (POSITIONS - 1); }
  // The slot number at a position, EMPTY when none.
  uint16_t at(size_t position) const { return numbers_[position]; }

  // The position of the entry from home on whose slot number matches
  // accepts; ABSENT when the probe run ends first.
  template <typename Match>
  size_t find(size_t home, Match matches) const {
    for (size_t n = 0, at = home; n < POSITIONS; ++n, at = next(at)) {
      if (numbers_[at] == EMPTY) return ABSENT;
      if (matches(numbers_[at])) return at;
    }
    return ABSENT;
  }

  // Adds a slot number at the first free position from home (the owner
  // keeps fewer entries than positions).
  void insert(size_t home, uint16_t number) {
    size_t at = home;
    while (numbers_[at] != EMPTY) at = next(at);
    numbers_[at] = number;
  }

  // Removes the entry at hole; home_of(number) is an entry's home position.
  template <typename Home>
  void erase(size_t hole, Home home_of) {
    numbers_[hole] = EMPTY;
    for (size_t at = next(hole); numbers_[at] != EMPTY; at = next(at)) {
      const size_t want = home_of(numbers_[at]);
      const bool movable = hole <= at ? (want <= hole || want > at) : (want <= hole && want > at);
      if (movable) {
        numbers_[hole] = numbers_[at];
        numbers_[at] = EMPTY;
        hole = at;
      }
    }
  }

 private:
  static size_t next(size_t at) { return (at + 1) & (POSITIONS - 1); }
  uint16_t numbers_[POSITIONS];
};
