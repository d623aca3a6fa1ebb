#include "common/textlog/text_log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "common/base/debug_log.h"
#include "common/records/record_line.h"

text_log_writer::text_log_writer(const config& conf, int lock_wait_ms, record_clock clock)
    : conf_(conf), clock_(clock_or_system(clock)), progress_path_(log_progress_path(conf.filename)) {
  unique_fd log(open(conf.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!log.valid()) {
    open_error_ = errno;
    return;
  }
  // Every writer of this log, of either agent, appends under its lock, so
  // the lines after a dead writer's offset are that writer's alone.
  constexpr int step_ms = 20;
  for (int waited = 0; flock(log.get(), LOCK_EX | LOCK_NB) != 0; waited += step_ms) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= lock_wait_ms) {
      open_error_ = errno == EINTR ? EWOULDBLOCK : errno;
      sys_log(LOG_ERR, "cannot lock text log %s: %s\n", conf.filename.c_str(), strerror(open_error_));
      return;
    }
    struct timespec pause {0, step_ms * 1000000L};
    nanosleep(&pause, nullptr);
  }
  // Held from here, so that the settling reads and cuts the log locked.
  fd_ = std::move(log);
  if (!log_progress_load(progress_path_, progress_)) {
    open_error_ = errno;
    sys_log(LOG_ERR, "cannot read text log progress %s: %m\n", progress_path_.c_str());
  } else if (!recover()) {
    open_error_ = errno;
    sys_log(LOG_ERR, "cannot settle text log %s after a writer that died: %m\n", conf.filename.c_str());
  } else if (!save()) {
    open_error_ = errno;
  }
  if (open_error_ != 0) fd_.reset();
}

text_log_writer::~text_log_writer() { finish(); }

output_result text_log_writer::finish() {
  if (!fd_.valid()) return {};
  const int error = fd_.close() != 0 ? errno : 0;
  if (error != 0) return {store_status::file_write_failed, error, {}};
  return {};
}

bool text_log_writer::recover() {
  if (!progress_.writing) return true;
  // The log is open for writing only, so that a log that is a FIFO still
  // waits in the open for its reader: what a writer that died left after its
  // offset is read back through a descriptor of its own, of the same file.
  const unique_fd read_fd(open(conf_.filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!read_fd.valid()) return false;
  struct stat ours {};
  struct stat read {};
  if (fstat(fd_.get(), &ours) != 0 || fstat(read_fd.get(), &read) != 0) return false;
  if (ours.st_dev != read.st_dev || ours.st_ino != read.st_ino) {
    errno = ESTALE;  // replaced since our open: the next writer counts again
    return false;
  }
  return log_progress_recover(fd_.get(), read_fd.get(), progress_);
}

bool text_log_writer::save() {
  if (log_progress_store(progress_path_, progress_)) return true;
  sys_log(LOG_ERR, "cannot write text log progress %s: %m\n", progress_path_.c_str());
  return false;
}

output_result text_log_writer::store(const std::vector<pending_record>& records, std::vector<bool>& stored) {
  if (open_error_ != 0) return {store_status::file_open_failed, open_error_, {}};
  if (int error = append(records, stored); error != 0) return {store_status::file_write_failed, error, {}};
  return {};
}

int text_log_writer::append(const std::vector<pending_record>& records, std::vector<bool>& stored) {
  // Only records that came back after a writer died can have their line in
  // the log already; without such a writer every record gets its line, and
  // the records go to the line writer as they are.
  const bool some_done = !progress_.done.empty();
  std::vector<pending_record> missing;
  std::vector<size_t> place;
  progress_.appending.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    const pending_record& p = records[i];
    if (some_done) {
      if (progress_.done.contains(p.origin, p.seq)) {
        stored[i] = true;
        continue;
      }
      missing.push_back(p);
      place.push_back(i);
    }
    append_to_runs(progress_.appending, p.origin, p.seq);
  }
  const std::vector<pending_record>& lines = some_done ? missing : records;
  if (lines.empty()) return 0;
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return errno;
  progress_.writing = true;
  progress_.device = static_cast<uint64_t>(st.st_dev);
  progress_.inode = static_cast<uint64_t>(st.st_ino);
  progress_.offset = static_cast<uint64_t>(st.st_size);
  if (!save()) {
    int saved = errno;
    progress_.writing = false;
    progress_.appending.clear();
    return saved;
  }
  size_t written = 0;
  int error = append_record_lines(fd_.get(), lines, conf_, clock_, &written) != 0 ? errno : 0;
  for (size_t k = 0; k < written; ++k) stored[some_done ? place[k] : k] = true;
  for (const seq_run& run : leading_records(progress_.appending, written))
    progress_.done.add(run.origin, run.first, run.last);
  progress_.writing = false;
  progress_.appending.clear();
  // Should this fail, the next writer counts the lines again from the
  // offset, which comes to the same.
  save();
  return error;
}

void text_log_writer::forget(const std::vector<std::string_view>& origins) {
  if (!fd_.valid() || progress_.done.empty() || origins.empty()) return;
  for (std::string_view origin : origins) progress_.done.forget(origin);
  save();
}
