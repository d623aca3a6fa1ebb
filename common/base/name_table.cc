/*
 * Numbers each distinct name by its index in entries_ and finds it again through ids_. sweep puts
 * the numbers of unheld names on free_, and intern takes from there before it grows entries_.
 */
#include "common/base/name_table.h"

uint32_t name_table::intern(std::string_view name) {
  if (auto found = ids_.find(name); found != ids_.end()) return found->second;
  const bool reused = !free_.empty();
  const uint32_t id = reused ? free_.back() : static_cast<uint32_t>(entries_.size());
  if (reused)
    entries_[id].name.assign(name);
  else
    entries_.push_back(entry{std::string(name)});
  entry& e = entries_[id];
  // When the map cannot take the name, the entry is undone; the number leaves free_ only after
  // success, so a throw loses none.
  try {
    ids_.emplace(e.name, id);
  } catch (...) {
    if (reused)
      e.name.clear();
    else
      entries_.pop_back();
    throw;
  }
  if (reused) free_.pop_back();
  e.known = true;
  e.holders = 0;
  return id;
}

size_t name_table::sweep() noexcept {
  size_t forgotten = 0;
  for (uint32_t id = kept_; id < entries_.size(); ++id) {
    entry& e = entries_[id];
    if (!e.known || e.holders != 0) continue;
    // The key views e.name, so it must leave the map before the string is emptied.
    ids_.erase(e.name);
    std::string().swap(e.name);
    e.known = false;
    try {
      free_.push_back(id);
    } catch (...) {
      // Without room in the list the number stays unused.
    }
    ++forgotten;
  }
  if (forgotten != 0) ++generation_;
  return forgotten;
}

name_table& device_names() {
  static name_table table = [] {
    name_table t;
    t.intern("");
    t.keep_below(1);
    return t;
  }();
  return table;
}

name_table& user_names() {
  static name_table table;
  return table;
}
