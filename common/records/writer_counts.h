// What the writer children count for the agent's metrics file. A writer
// child is a process of its own that ends after its write, so its counts go
// to a small block of memory that the agent maps shared before it forks its
// first writer: they outlive the child, and the agent reads them for each
// metrics file (core_metrics.h).
//
//   parent: shared_writer_counts() before the fork (write_list does)
//   writer: adds what it committed, batch by batch
//   parent: shared_writer_counts()->unowned_records.load() for the file
#pragma once

#include <atomic>
#include <cstdint>

struct writer_counts {
  // Records stored with vg_id 0 because no staff network holds their local
  // address, and their bytes in: traffic that charges no account of its own.
  std::atomic<uint64_t> unowned_records{0};
  std::atomic<uint64_t> unowned_bytes{0};
};
// A writer and the agent add and read them at once from two processes.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The agent's block, mapped at the first call; a child forked after that
// shares it. Null when it could not be mapped (logged once): the counts are
// then not kept, and a child does not try again for a block of its own.
writer_counts* shared_writer_counts();
