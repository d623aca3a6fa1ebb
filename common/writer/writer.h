// The writer child's storage: after the handshake and the marker, the writer
// child hands its records to store_records, which first puts them in its
// journal (journal.h), then stores what waits in the spool, in side spools
// and in the journals of writers that died, then the records of this flush,
// through the output the configuration names (record_output.h: the text log
// or the database), and spools what it could not store (spool.h:
// "<dumpfile>.spool"). The child maps the outcome to its message and exit
// status.
//
//   store_result r = store_records(olist, olistsize, conf);
//   if (r.status != store_status::ok) { remove the marker; log_store_failure(r, conf); }
//   _exit(store_exit_status(r));
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/config/config.h"
#include "common/records/pending_record.h"
#include "common/records/record_output.h"
#include "common/table/traffic_table.h"
#include "common/base/wall_clock.h"

struct store_result {
  store_status status = store_status::ok;
  int error = 0;         // errno of the failure, for the %m of the message
  std::string server_error;  // the server's message of a failed statement
  uint32_t stored = 0;   // records that reached the output in this call, spooled ones included
  uint32_t spooled = 0;  // records left in the spool for the next writer
  uint32_t lost = 0;     // records neither stored nor spooled (already logged at LOG_ERR)
};

class writer_journal;

// Knobs for tests and benchmarks; the writer child uses the defaults.
struct store_options {
  size_t batch_records = 5000;            // records per database transaction
  record_clock clock = system_clock_now;  // the "written at" time; null: the system clock too
  // The journal the agent made for this batch; null: the writer makes its own.
  writer_journal* journal = nullptr;
  // Where the list's chains begin (pending_record.h).
  chain_start chains = chain_start::head;
  // How long the writer waits for the spool's and the text log's locks.
  // Writers normally find them free: writers of one agent never overlap.
  int lock_wait_ms = 10000;
  // Where the database writer adds its counts for the agent (writer_counts.h);
  // null: nowhere. The writer child gives the agent's block.
  writer_counts* counts = nullptr;
  // The flush whose records these are (flush_mark.h): the database notes it
  // with the records' rows; null: no flush (nothing noted).
  const flush_mark* mark = nullptr;
};

// list is a table of TABLE_BUCKETS chain heads (olist); count is the number of
// records in it (olistsize). Follows the configuration record conf.
// Never exits; the records are neither changed nor freed.
store_result store_records(ipdata* const* list, uint32_t count, const config& conf,
                           const store_options& options = {});

// 0 for ok, 255 for db_unavailable, 1 otherwise.
int store_exit_status(const store_result& result);

// Logs the writer's own failure line at LOG_ERR with errno set from the
// result: "error opening file %s: %m\n", "error writing to file %s: %m\n" or
// "error writing to database %s: %s\n" with the server's message (errno's
// when there is none). Nothing for ok and db_unavailable.
void log_store_failure(const store_result& result, const config& conf);

// For a stop that cannot start a writer any more: puts the records of the
// table into the spool, where the next writer (of a later run) finds them.
// When a writer still holds the spool's lock after lock_wait_ms, or the spool
// cannot be read or replaced, the records go to a side spool beside it that
// the next writer takes in. Returns the number of records that could not be
// spooled (0 on success; a loss is logged at LOG_ERR).
constexpr int SPOOL_LOCK_WAIT_MS = 5000;
uint32_t spool_records(ipdata* const* list, uint32_t count, const config& conf,
                       int lock_wait_ms = SPOOL_LOCK_WAIT_MS);
