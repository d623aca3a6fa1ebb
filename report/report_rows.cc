/*
 * Merges groups into a result and puts them in the report's order. merge_group keeps the totals
 * and the group count in step with the groups; order_groups runs after the last merge and may drop
 * groups, but leaves both of those untouched.
 */
#include "report/report_rows.h"

#include <algorithm>
#include <map>

namespace {

bool numeric(report_key key) { return key == report_key::account || key == report_key::protocol; }

// Decimal texts compare as their numbers by length first.
bool key_less(report_key key, const std::string& a, const std::string& b) {
  // So 9 comes before 10, which plain text order would reverse. This holds for numbers without
  // sign or leading zeros.
  if (numeric(key) && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

const char* report_key_name(report_key key) {
  switch (key) {
    case report_key::account: return "account";
    case report_key::host: return "host";
    case report_key::protocol: return "protocol";
    case report_key::day: return "day";
    case report_key::hour: return "hour";
  }
  return "?";
}

void merge_group(report_result& result, const report_group& group) {
  auto add = [](report_figures& into, const report_figures& from) {
    into.bytes_in += from.bytes_in;
    into.bytes_out += from.bytes_out;
    into.records += from.records;
    into.from_archive = into.from_archive || from.from_archive;
    into.live = into.live || from.live;
  };
  add(result.totals, group.figures);
  for (report_group& existing : result.groups) {
    if (existing.keys == group.keys) {
      add(existing.figures, group.figures);
      // A credit already present is kept; live groups bring none.
      if (!existing.c_limit) existing.c_limit = group.c_limit;
      return;
    }
  }
  result.groups.push_back(group);
  ++result.total_groups;
}

void order_groups(report_result& result, std::optional<uint32_t> top) {
  if (result.by.empty()) return;
  const report_key first = result.by[0];
  const bool two = result.by.size() > 1;
  const report_key second = two ? result.by[1] : first;
  auto by_keys = [&](const report_group& a, const report_group& b) {
    if (a.keys[0] != b.keys[0]) return key_less(first, a.keys[0], b.keys[0]);
    return two && key_less(second, a.keys[1], b.keys[1]);
  };
  if (!top) {
    std::sort(result.groups.begin(), result.groups.end(), by_keys);
    return;
  }
  std::map<std::string, uint64_t> first_in;
  // The first key's value is ranked by the sum over all its groups, not by its largest group.
  for (const report_group& g : result.groups) first_in[g.keys[0]] += g.figures.bytes_in;
  std::vector<std::pair<std::string, uint64_t>> ranked(first_in.begin(), first_in.end());
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return key_less(first, a.first, b.first);
  });
  if (ranked.size() > *top) ranked.resize(*top);
  std::map<std::string, size_t> place;
  for (size_t i = 0; i < ranked.size(); ++i) place[ranked[i].first] = i;
  // Must come before the sort below: place[...] there would insert 0 for a value that was cut and
  // so rank it first.
  std::erase_if(result.groups, [&](const report_group& g) { return place.count(g.keys[0]) == 0; });
  std::sort(result.groups.begin(), result.groups.end(), [&](const report_group& a, const report_group& b) {
    const size_t pa = place[a.keys[0]], pb = place[b.keys[0]];
    if (pa != pb) return pa < pb;
    return two && key_less(second, a.keys[1], b.keys[1]);
  });
}
