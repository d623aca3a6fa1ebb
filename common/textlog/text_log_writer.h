// The text log as the writer's output (record_output.h): appends the lines
// of records under the log's flock, and keeps "<text log>.progress"
// (log_progress.h) so that a record whose line is already there, written by
// a writer that died before it could say so, is not written again, and a
// line such a writer cut short is cut off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/textlog/log_progress.h"
#include "common/records/pending_record.h"
#include "common/records/record_output.h"
#include "common/base/unique_fd.h"
#include "common/base/wall_clock.h"

class text_log_writer final : public record_output {
 public:
  // Opens and locks the log (waiting up to lock_wait_ms) and settles what a
  // writer that died there left behind; a failure shows at the store.
  text_log_writer(const config& conf, int lock_wait_ms, record_clock clock);
  ~text_log_writer() override;
  text_log_writer(const text_log_writer&) = delete;
  text_log_writer& operator=(const text_log_writer&) = delete;

  // Appends the lines of the records not yet in the log, in order, reading
  // the clock for each. file_open_failed with the errno of the open (or of
  // the settling); file_write_failed with that of a failed write.
  output_result store(const std::vector<pending_record>& records, std::vector<bool>& stored) override;

  // Forgets what the progress holds of these origins.
  void forget(const std::vector<std::string_view>& origins) override;

  // Closes the log, which lets the next writer in; file_write_failed with
  // the errno of a failed close (the lines went out with write(2): a
  // failing close is only reported).
  output_result finish() override;

 private:
  int append(const std::vector<pending_record>& records, std::vector<bool>& stored);
  bool save();
  bool recover();

  const config& conf_;
  const record_clock clock_;
  std::string progress_path_;
  unique_fd fd_;
  int open_error_ = 0;
  log_progress progress_;
};
