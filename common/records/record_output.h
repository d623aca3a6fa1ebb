// Where the writer child stores its records: the text log
// (text_log_writer.h) or the database (db_output.h), chosen once from the
// configuration (output_choice.h). An output knows each record by its name (pending_record.h):
// one that an earlier writer already stored there before it died is marked
// stored, not stored again.
//
//   store(records, stored)  once: the records in order; stored[i] becomes
//                           true for each record the output holds now
//   forget(origins)         names no journal or spool can bring back any more
//   finish()                lets the output go; a failure there is reported
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/records/flush_mark.h"
#include "common/records/pending_record.h"
#include "common/base/wall_clock.h"
#include "common/records/writer_counts.h"

enum class store_status {
  ok,                 // every record reached the text log or the database
  file_open_failed,   // the text log could not be opened
  file_write_failed,  // a write to the text log (or its close) failed
  db_write_failed,    // a database statement failed
  db_unavailable,     // the database library or the connection failed; its own
                      // message is already in the system log
};

struct output_result {
  store_status status = store_status::ok;
  int error = 0;  // errno of the failure, for the %m of the message
  // The server's message of a failed statement ("1644: refused"): errno
  // knows nothing of it.
  std::string server_error;
};

class record_output {
 public:
  virtual ~record_output() = default;
  virtual output_result store(const std::vector<pending_record>& records, std::vector<bool>& stored) = 0;
  virtual void forget(const std::vector<std::string_view>& origins) = 0;
  virtual output_result finish() = 0;
};

// The text log (writemode "file" in any case, or no writemode at all: the
// log file is the one output every configuration names) or the database.
bool writes_text_log(const config& conf);

struct output_options {
  record_clock clock = system_clock_now;  // the "written at" time
  int lock_wait_ms = 10000;               // the longest wait for the text log's lock
  size_t batch_records = 5000;            // records per database transaction
  writer_counts* counts = nullptr;        // the agent's counts (writer_counts.h); null: none
  // The flush of the batch whose records the writer took from the agent
  // (flush_mark.h): the database notes it; null: nothing noted.
  const flush_mark* mark = nullptr;
};
