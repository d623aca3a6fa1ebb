// The writer child's text log: appends the lines of records under the log's
// flock, and keeps "<text log>.progress" (log_progress.h) so that a record
// whose line is already there, written by a writer that died before it could
// say so, is not written again, and a line such a writer cut short is cut off.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/log_progress.h"
#include "common/record_line.h"
#include "common/spool.h"

class text_log_writer {
 public:
  // Opens and locks the log (waiting up to lock_wait_ms) and settles what a
  // writer that died there left behind. failed() tells whether it could.
  text_log_writer(const config& conf, int lock_wait_ms);
  ~text_log_writer();
  text_log_writer(const text_log_writer&) = delete;
  text_log_writer& operator=(const text_log_writer&) = delete;

  // 0 when the log is open and locked; otherwise the errno of the failure.
  int open_error() const { return open_error_; }

  // Appends the lines of the records not yet in the log, in order; stored[i]
  // becomes true for each record whose line is in the log now. 0, or the
  // errno of a failed write or close.
  int append(const std::vector<pending_record>& records, record_clock clock, std::vector<bool>& stored);

  // Forgets what the progress holds of these origins: no journal or spool
  // can bring their records back any more.
  void forget(const std::vector<std::string_view>& origins);

  // Closes the log, which lets the next writer in; 0 or the errno of the
  // close (the lines went out with write(2): a failing close is only
  // reported).
  int finish();

 private:
  bool save();
  bool recover();

  const config& conf_;
  std::string progress_path_;
  int fd_ = -1;
  int open_error_ = 0;
  log_progress progress_;
};
