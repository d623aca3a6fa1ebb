// Names that records hold by number: the device names and the user names.
//
// A record holds two or four bytes instead of a string, and a registration
// compares and hashes a number instead of a text. Every record (and every
// copy of one) holds the names it has (hold/release); a flush forgets the
// names no record holds any more (sweep) and gives their numbers to new
// names later, so that an exporter that reports ever new interface numbers,
// or spools full of user names, cannot grow the tables without bound. The
// writer and dump children inherit the tables as they were at the fork.
// Number 0 of the device names is the empty name, never forgotten.
//
// Code that keeps a number without a record holding it (a cache of the
// capture device's or an input interface's number) asks again once
// generation() has moved: a number may then name another name.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class name_table {
 public:
  // The number of name, given it the first time (held by nothing yet);
  // throws bad_alloc without memory for a new name.
  uint32_t intern(std::string_view name);
  // The name of a number intern gave, while it is held or until the next
  // sweep.
  const std::string& text(uint32_t id) const { return entries_[id].name; }

  void hold(uint32_t id) noexcept { ++entries_[id].holders; }
  void release(uint32_t id) noexcept { --entries_[id].holders; }

  // Forgets every name no record holds, but those below the first number
  // it may forget; how many it forgot.
  size_t sweep() noexcept;
  uint64_t generation() const { return generation_; }
  // Names known now.
  size_t size() const { return ids_.size(); }
  // The names from number 0 up to (not with) kept are never forgotten.
  void keep_below(uint32_t kept) { kept_ = kept; }

 private:
  struct entry {
    std::string name;
    uint64_t holders = 0;
    bool known = false;
  };
  std::deque<entry> entries_;  // a deque keeps them in place: the map's keys view them
  std::vector<uint32_t> free_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  uint64_t generation_ = 0;
  uint32_t kept_ = 0;
};

name_table& device_names();
name_table& user_names();

// A device's number, by which registrations name it (device_names()).
inline uint32_t device_of(std::string_view name) { return device_names().intern(name); }
