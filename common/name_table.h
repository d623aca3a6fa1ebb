// Names that records hold by number: the device names and the user names.
//
// A record holds four bytes (or two) instead of a string, and a
// registration compares and hashes a number instead of a text. A name once
// seen keeps its number for the life of the process, also in the writer
// and dump children, which inherit the tables: an agent sees a handful of
// devices (its capture interface, the interface numbers of its exporters)
// and, from spooled records only, a few user names, so the tables stay
// small; they grow only by names never seen before.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

class name_table {
 public:
  // The number of name, given it the first time; throws bad_alloc without
  // memory for a new name.
  uint32_t intern(std::string_view name);
  // The name of a number intern gave.
  const std::string& text(uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  std::deque<std::string> names_;  // a deque keeps them in place: the map's keys view them
  std::unordered_map<std::string_view, uint32_t> ids_;
};

name_table& device_names();
name_table& user_names();

// A device's number, by which registrations name it (device_names()).
inline uint32_t device_of(std::string_view name) { return device_names().intern(name); }
