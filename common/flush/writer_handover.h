// The batch a flush hands to its writer child, on the agent's side. The
// agent keeps the records, untouched (so the child's copy of them is never
// duplicated page by page), until the writer has ended, and only then frees
// them: a writer that died before its journal held the batch (journal.h)
// stored nothing, and its records go back to the table for the next flush;
// from the journal on, the journal holds them for the next writer.
//
//   flush:  split, handover_begin, fork the writer, handover_forked
//   reaped: handover_settle (from child_finished)
//   stop:   handover_stop when the writer is still at work
#pragma once

#include "common/records/flush_mark.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "common/config/config.h"
#include "common/records/pending_record.h"
#include "common/table/traffic_table.h"

class writer_journal;
struct handed_batch;

// The batch of one core: the one being handed over or held for its writer,
// and the one left to the end of the process.
class writer_handover {
 public:
  writer_handover();
  ~writer_handover();
  writer_handover(const writer_handover&) = delete;
  writer_handover& operator=(const writer_handover&) = delete;

  std::unique_ptr<handed_batch> batch;
  // Set by handover_leave_to_exit. The batch left lives behind a plain
  // pointer that nothing deletes, so that its records stay reachable to the
  // end and a leak checker does not count them.
  bool leave_to_exit = false;
  handed_batch* left_to_exit = nullptr;
};

// Takes the records of olist (count of them, its chains beginning where
// chains says: pending_record.h) for the writer about to be forked and makes
// its journal beside conf's dump file; olist stays as it is for the fork.
// mark names the flush (flush_identity.h): its origin is the journal's.
void handover_begin(writer_handover& handover, const record_table& table, const config& conf, uint32_t count,
                    chain_start chains, const flush_mark& mark);

// In the agent after the fork: the batch belongs to writer; olist is
// emptied.
void handover_forked(writer_handover& handover, record_table& table, pid_t writer);

// The journal of the batch being handed over; null when none could be made
// (the writer then goes on without one, as the only holder of its records).
writer_journal* handover_journal(const writer_handover& handover);

// Where the chains of the batch being handed over begin.
chain_start handover_chains(const writer_handover& handover);

// The writer ended with this waitpid status: logs a death by signal with
// what became of the records, and frees them or gives them back to the
// table. Nothing when pid is not the batch's writer.
void handover_settle(writer_handover& handover, record_table& table, pid_t pid, int status);

// A stop with the writer still at work: a writer whose journal does not hold
// its batch yet is killed and reaped, and the batch goes back to the table,
// where the stop spools it. Returns true when it did so.
bool handover_stop(writer_handover& handover, record_table& table);

// For the stop's final flush, which the process's end follows: a batch whose
// writer ends from now on is not freed record by record but left, still
// held, to the end of the process, which takes back all of its memory at
// once. handover_reset frees it.
void handover_leave_to_exit(writer_handover& handover);

// Records the agent still keeps for a writer (0 when none).
uint32_t handover_records(const writer_handover& handover);

// Frees a batch still kept (the core's start, and tests between cases).
void handover_reset(writer_handover& handover);
