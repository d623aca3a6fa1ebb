// The database writer's store: records go in batches, each one transaction
// of multi-row inserts into `user`, the rows of writer_progress that name
// the records committed (db_session.h), and last one update that charges
// every account of the batch the sum of its records' incoming bytes, so a
// record's row and its charge are committed together and never twice. A
// batch that the server refuses is rolled back and split until the refused
// records are found; the others are stored. Every statement's result is
// checked. Several connections store runs of whole batches side by side; on
// a cluster node they take turns at the charge and the commit, so that only
// one of them at a time holds rows of vgroups.
//
// A batch that loses against another transaction (a deadlock, 1213; on a
// Galera cluster the same answer, mostly at commit, when another node
// committed a charge of one of its accounts first) was rolled back whole by
// the server: it is tried again, a bounded number of times.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/db/db_session.h"
#include "common/db/db_statements.h"
#include "common/records/flush_mark.h"
#include "common/records/pending_record.h"
#include "common/base/wall_clock.h"
#include "common/records/writer_counts.h"

struct db_write_options {
  size_t batch_records = 5000;  // records per transaction
  size_t rows_per_insert = 1000;
  int connections = 4;          // at most; a write of one batch uses one
  int refusals_before_stop = 8; // refused records after which the rest waits
  // Times a batch is tried again after a deadlock or, on a cluster, a
  // certification conflict with another node's commit; then it waits in
  // the spool.
  int conflict_retries = 5;
  record_clock clock = system_clock_now;  // the "timeto" time; null: the system clock too
  // Where each committed batch adds its records of no staff network (the
  // agent's block, writer_counts.h); null: nowhere.
  writer_counts* counts = nullptr;
  // The flush whose records the writer took from the agent (flush_mark.h):
  // every batch notes it as started in flush_progress, in its own
  // transaction; null: nothing noted.
  const flush_mark* mark = nullptr;
};

struct db_store_outcome {
  db_status status = db_status::ok;
  std::vector<bool> stored;  // per record: in the database now (this or an earlier writer)
  size_t newly_stored = 0;
  size_t already_stored = 0; // committed by an earlier writer, skipped
  size_t conflict_retries = 0;  // batches tried again after a conflict
  size_t conflicts_given_up = 0;  // batches spooled once the retries ran out
  unowned_traffic unowned;   // of the records stored now: those no staff network holds
  std::string error;         // the driver's message for the first failure
  bool flush_noted = false;  // the batches noted options.mark (flush_progress could be used)
};

// Stores the records in order over the session (and siblings of it),
// skipping those an earlier writer committed. With records to store, first
// makes sure of writer_progress and checks (once a process) that user and
// vgroups are transactional. Uses the staff map the session has read.
db_store_outcome store_batches(db_session& session, const std::vector<pending_record>& records, const config& conf,
                               const db_write_options& options);

// Reads the staff map, then stores: a write on an open session. A failed
// staff query is logged ("database statement failed: %s\n").
db_store_outcome write_records(db_session& session, const std::vector<pending_record>& records, const config& conf,
                               const db_write_options& options);

// One whole write: connect, read staff, store, close.
db_store_outcome do_write_list_db(const std::vector<pending_record>& records, const config& conf,
                                  const db_write_options& options = {});
