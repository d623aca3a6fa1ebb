#include "common/name_table.h"

uint32_t name_table::intern(std::string_view name) {
  if (auto found = ids_.find(name); found != ids_.end()) return found->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  try {
    ids_.emplace(names_.back(), id);
  } catch (...) {
    names_.pop_back();
    throw;
  }
  return id;
}

// Number 0 is the empty name: a record made without a device (as a spool
// line is read, say) names none, as an empty string did.
name_table& device_names() {
  static name_table table = [] {
    name_table t;
    t.intern("");
    return t;
  }();
  return table;
}

name_table& user_names() {
  static name_table table;
  return table;
}
