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

#include <sys/types.h>

#include <cstdint>

#include "common/records/pending_record.h"
#include "common/table/traffic_table.h"

class writer_journal;

// Takes the records of olist (count of them, its chains beginning where
// chains says: pending_record.h) for the writer about to be forked and makes
// its journal; olist stays as it is for the fork.
void handover_begin(const record_table& table, uint32_t count, chain_start chains);

// In the agent after the fork: the batch belongs to writer; olist is
// emptied.
void handover_forked(record_table& table, pid_t writer);

// The journal of the batch being handed over; null when none could be made
// (the writer then goes on without one, as the only holder of its records).
writer_journal* handover_journal();

// Where the chains of the batch being handed over begin.
chain_start handover_chains();

// The writer ended with this waitpid status: logs a death by signal with
// what became of the records, and frees them or gives them back to the
// table. Nothing when pid is not the batch's writer.
void handover_settle(record_table& table, pid_t pid, int status);

// A stop with the writer still at work: a writer whose journal does not hold
// its batch yet is killed and reaped, and the batch goes back to the table,
// where the stop spools it. Returns true when it did so.
bool handover_stop(record_table& table);

// For the stop's final flush, which the process's end follows: a batch whose
// writer ends from now on is not freed record by record but left, still
// held, to the end of the process, which takes back all of its memory at
// once. handover_reset frees it.
void handover_leave_to_exit();

// Records the agent still keeps for a writer (0 when none).
uint32_t handover_records();

// Frees a batch still kept (the core's start, and tests between cases).
void handover_reset();
