// The report's figures in memory: one group per combination of the keys
// asked for (--by), with its sums and where they came from, and the totals
// of the whole period. Every source of rows fills this one type, and every
// format (table, CSV, JSON, the page) reads it, so a further source can be
// merged in before the figures are shown.
//
// The database gives the groups already summed and ordered (report_sql.h),
// its top-N cut made. A second source (records not yet written, for
// example) adds its groups with merge_group, which sums into the group of
// the same keys or appends a new one and keeps the totals, and sets its own
// flag on what it touched; then order_groups puts the groups in the
// report's order again and makes the top-N cut. Since a merged group can
// climb into the top that the database cut away, a caller with a second
// source asks the database for every group (no top) and leaves the cut to
// order_groups.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a group is keyed by: the local host's account (vg_id), the local
// host's address, the IP protocol, the day or the hour of timeto.
enum class report_key { account, host, protocol, day, hour };

// At most two keys, as --by takes them.
constexpr size_t REPORT_KEYS_MAX = 2;

struct report_figures {
  uint64_t bytes_in = 0;   // cin: the bytes the account was charged
  uint64_t bytes_out = 0;  // cout
  uint64_t records = 0;    // rows of user and of the archives
  // Some of the figures came from archive tables (compacted rows: their
  // record counts and their placing in time are the compaction's).
  bool from_archive = false;
  // Some came from records not written to the database yet.
  bool live = false;
};

struct report_group {
  // The key texts, in the order of report_result::by: an account or a
  // protocol as its decimal number, a host as the database holds it, a day
  // as YYYY-MM-DD, an hour as YYYY-MM-DD hh:00.
  std::array<std::string, REPORT_KEYS_MAX> keys;
  report_figures figures;
  // The account's current remaining credit, for a group keyed by account
  // whose account has a row in vgroups.
  std::optional<int64_t> c_limit;
};

struct report_result {
  std::vector<report_key> by;
  std::vector<report_group> groups;
  // Of every group of the period, also those the top-N cut left out.
  report_figures totals;
  uint64_t total_groups = 0;
  // The figures take in an agent's dump file (--live): the formats show
  // which groups hold its records.
  bool with_live = false;
};

// The name of a key as --by takes it and the formats show it: "account",
// "host", "protocol", "day", "hour".
const char* report_key_name(report_key key);

// Adds group's figures to the result: into the group with the same keys,
// or as a new group, and into the totals.
void merge_group(report_result& result, const report_group& group);

// The report's order: without top, by the keys (accounts and protocols by
// number, days and hours in time); with top, the groups of the top values
// of the first key by bytes in (the sum over its groups; the key breaks
// ties), each of those values' groups by the second key. The cut keeps
// those top values of the first key.
void order_groups(report_result& result, std::optional<uint32_t> top);
