// The record on its way from the table to the output, under the name it
// keeps until it is stored: origin (32 hex digits: the writer, or final
// flush, that first took it from the agent) and seq (its place there). The
// journal, the spool, the text log's progress and the database's
// writer_progress all know a record by this name, so that one that comes
// back after a writer died is never stored twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/table/traffic_table.h"

struct pending_record {
  const ipdata* record = nullptr;
  std::string_view origin;
  uint64_t seq = 0;
};

// A record read back from a spool; owns its copy and its name.
struct spooled_record {
  std::string origin;
  uint64_t seq = 0;
  ipdata record;
};

// A table's records lie wherever the pool put them, a cache miss each: who
// goes through many asks for a record this many ahead. A record is one
// cache line in the pool; its first and last bytes name the lines it
// spans where it is not aligned (AddressSanitizer's allocator).
constexpr size_t PREFETCH_AHEAD = 6;
inline void prefetch_record(const ipdata* record) {
  const char* p = reinterpret_cast<const char*>(record);
  __builtin_prefetch(p);
  __builtin_prefetch(p + sizeof(ipdata) - 1);
}

// A fresh origin: 32 hex digits from the kernel's random source.
std::string new_origin();

// Whether text has the form of an origin (32 lower-case hex digits).
bool valid_origin(std::string_view text);

// The records of a table of TABLE_BUCKETS chain heads in the order they are
// written: bucket 0 first, each chain from its head.
std::vector<const ipdata*> table_records(ipdata* const* list);

// Where a chain handed to a writer begins: at its head, as the flush's split
// leaves it (turned round), or at its tail, as a forced flush hands the
// table's chains over whole, newest record first, without turning them.
// The records go out in the same order either way.
enum class chain_start { head, tail };

// The records in the order they are written, named origin, seq 1 onwards;
// count is how many the table holds (room is made for them).
std::vector<pending_record> pending_records(ipdata* const* list, std::string_view origin, size_t count,
                                            chain_start start = chain_start::head);

// The records of a loaded spool (pointing into loaded).
std::vector<pending_record> pending_from(const std::vector<spooled_record>& loaded);
