/*
 * Turns the progress of a text log into text and back, keeps it on disk, and settles what a dead
 * writer left. A record_set holds the finished records of an origin as sorted ranges, while an
 * ordered list of seq_runs names the records being appended. Loading parses the stored text,
 * recovery then counts lines in the log to move the leading runs into the finished set, and
 * storing writes the result back. Recovery relies on each record being exactly one line and on the
 * runs standing in the order of those lines.
 */
#include "common/textlog/log_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <sstream>

#include "common/base/debug_log.h"
#include "common/base/number_text.h"
#include "common/records/pending_record.h"
#include "common/base/unique_fd.h"
#include "common/base/write_all.h"

namespace {

constexpr const char* PROGRESS_VERSION_LINE = "tollmark-log-progress 1";

bool parse_number(std::string_view text, uint64_t& out) {
  return ::parse_number<uint64_t>(text, 0, std::numeric_limits<uint64_t>::max(), out);
}

// Splits at every single space, so doubled or trailing spaces give empty words, which the callers'
// word counts then reject. An empty line gives one empty word, so w[0] exists for every line. The
// views point into line and end with it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    out.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

// Refuses a reversed range, since leading_records computes last - first + 1, which would wrap. On
// false, run may be partly filled.
bool parse_run(const std::vector<std::string_view>& w, seq_run& run) {
  if (w.size() != 4 || !valid_origin(w[1]) || !parse_number(w[2], run.first) || !parse_number(w[3], run.last) ||
      run.first > run.last)
    return false;
  run.origin.assign(w[1]);
  return true;
}

void append_run(std::string& out, const char* kind, const seq_run& run) {
  out += kind;
  out.push_back(' ');
  out += run.origin;
  out.push_back(' ');
  append_number(out, run.first);
  out.push_back(' ');
  append_number(out, run.last);
  out.push_back('\n');
}

}  // namespace

void record_set::add(std::string_view origin, uint64_t first, uint64_t last) {
  auto it = ranges_.find(origin);
  if (it == ranges_.end()) it = ranges_.emplace(std::string(origin), std::vector<std::pair<uint64_t, uint64_t>>{}).first;
  auto& r = it->second;
  // Ranges mostly arrive in order: the common case only extends the last.
  if (!r.empty() && first >= r.back().first) {
    // A range that touches the last one joins it: 4-6 after 1-3 gives 1-6. The second test covers
    // a last range ending at the largest number, where + 1 wraps to 0 and the first test would
    // fail.
    if (first <= r.back().second + 1 || (r.back().second == std::numeric_limits<uint64_t>::max())) {
      r.back().second = std::max(r.back().second, last);
      return;
    }
    r.emplace_back(first, last);
    return;
  }
  // Out of order: sort, then join neighbours that overlap or touch. Adding 4-6 to 1-3 and 7-9
  // leaves the single range 1-9.
  r.emplace_back(first, last);
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& p : r) {
    if (!merged.empty() && p.first <= merged.back().second + 1)
      merged.back().second = std::max(merged.back().second, p.second);
    else
      merged.push_back(p);
  }
  r = std::move(merged);
}

bool record_set::contains(std::string_view origin, uint64_t seq) const {
  auto it = ranges_.find(origin);
  if (it == ranges_.end()) return false;
  const auto& r = it->second;
  // Pairing seq with the largest second value skips every range that starts at or before seq, so
  // the one before the result is the only candidate. With 1-3 and 7-9, seq 8 lands on 7-9 and is
  // found; seq 5 lands on 1-3, which ends too early.
  auto after = std::upper_bound(r.begin(), r.end(), std::make_pair(seq, std::numeric_limits<uint64_t>::max()));
  return after != r.begin() && std::prev(after)->second >= seq;
}

std::vector<seq_run> record_set::runs() const {
  std::vector<seq_run> out;
  for (const auto& [origin, r] : ranges_)
    for (const auto& p : r) out.push_back({origin, p.first, p.second});
  return out;
}

void append_to_runs(std::vector<seq_run>& runs, std::string_view origin, uint64_t seq) {
  // After a run ending at the largest number, last + 1 wraps to 0; the seq != 0 test keeps 0 from
  // extending it.
  if (!runs.empty() && runs.back().origin == origin && runs.back().last + 1 == seq && seq != 0) {
    runs.back().last = seq;
    return;
  }
  runs.push_back({std::string(origin), seq, seq});
}

std::vector<seq_run> leading_records(const std::vector<seq_run>& runs, uint64_t n) {
  std::vector<seq_run> out;
  for (const seq_run& run : runs) {
    if (n == 0) break;
    uint64_t size = run.last - run.first + 1;
    if (size <= n) {
      out.push_back(run);
      n -= size;
    } else {
      // Only part of this run fits, and both ends are inclusive: n = 5 over runs 1-3 and 5-9 takes
      // 1-3 whole, then 5-6.
      out.push_back({run.origin, run.first, run.first + n - 1});
      n = 0;
    }
  }
  return out;
}

std::string format_log_progress(const log_progress& progress) {
  std::string out = PROGRESS_VERSION_LINE;
  out.push_back('\n');
  size_t items = 0;
  if (progress.writing) {
    out += "writing ";
    append_number(out, progress.device);
    out.push_back(' ');
    append_number(out, progress.inode);
    out.push_back(' ');
    append_number(out, progress.offset);
    out.push_back('\n');
    ++items;
    for (const seq_run& run : progress.appending) {
      append_run(out, "run", run);
      ++items;
    }
  }
  for (const seq_run& run : progress.done.runs()) {
    append_run(out, "done", run);
    ++items;
  }
  // The count covers the writing, run and done lines, so the parser notices when one is missing.
  out += "end ";
  append_number(out, items);
  out.push_back('\n');
  return out;
}

bool parse_log_progress(std::istream& in, log_progress& out, std::string& error) {
  out = log_progress{};
  std::string line;
  size_t number = 1;
  // Clears out as well, so a failed parse never leaves half-read progress behind.
  auto fail = [&](const char* why) {
    error = "line " + std::to_string(number) + ": " + why;
    out = log_progress{};
    return false;
  };
  if (!std::getline(in, line) || in.eof()) return fail("no version line");
  if (line != PROGRESS_VERSION_LINE) return fail("unknown version");
  uint64_t items = 0;
  for (;;) {
    ++number;
    if (!std::getline(in, line)) return fail("no end line");
    // getline succeeds but reaches the end of the stream when the last line has no newline, which
    // marks a truncated text.
    if (in.eof()) return fail("line cut short");
    std::vector<std::string_view> w = words(line);
    if (w[0] == "end") {
      uint64_t count = 0;
      if (w.size() != 2 || !parse_number(w[1], count) || count != items)
        return fail("end line does not match the items");
      if (in.peek() != std::char_traits<char>::eof()) {
        ++number;
        return fail("text after the end line");
      }
      return true;
    }
    seq_run run;
    if (w[0] == "writing") {
      // The writing line must be the first item; run lines must follow it and precede the done
      // lines.
      if (out.writing || items != 0 || w.size() != 4 || !parse_number(w[1], out.device) ||
          !parse_number(w[2], out.inode) || !parse_number(w[3], out.offset))
        return fail("bad writing line");
      out.writing = true;
    } else if (w[0] == "run") {
      if (!out.writing || !out.done.empty() || !parse_run(w, run)) return fail("bad run line");
      out.appending.push_back(std::move(run));
    } else if (w[0] == "done") {
      if (!parse_run(w, run)) return fail("bad done line");
      out.done.add(run.origin, run.first, run.last);
    } else {
      return fail("unknown item");
    }
    ++items;
  }
}

std::string log_progress_path(const std::string& text_log) { return text_log + ".progress"; }

bool log_progress_load(const std::string& path, log_progress& out) {
  out = log_progress{};
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symbolic link an
  // error.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return errno == ENOENT;
  std::string text;
  if (!read_all(fd.get(), text)) return false;
  fd.reset();
  std::istringstream in(text);
  std::string error;
  if (parse_log_progress(in, out, error)) return true;
  std::string aside = path + ".bad." + std::to_string(static_cast<long long>(time(nullptr)));
  if (rename(path.c_str(), aside.c_str()) != 0) {
    // Kept because logging may change errno, which the caller reports.
    int saved = errno;
    sys_log(LOG_ERR, "text log progress %s is damaged (%s) and cannot be moved aside: %m\n", path.c_str(),
            error.c_str());
    errno = saved;
    return false;
  }
  sys_log(LOG_ERR, "text log progress %s is damaged (%s), moved to %s\n", path.c_str(), error.c_str(),
          aside.c_str());
  return true;
}

bool log_progress_store(const std::string& path, const log_progress& progress) {
  // Nothing to remember means no file, and one already absent counts as success.
  if (!progress.writing && progress.done.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  return replace_file(path, format_log_progress(progress), 0600, stale_temporary::remove);
}

bool log_progress_recover(int write_fd, int read_fd, log_progress& progress) {
  if (!progress.writing) return true;
  struct stat st {};
  if (fstat(read_fd, &st) != 0) return false;
  uint64_t whole_lines = 0;
  if (static_cast<uint64_t>(st.st_dev) != progress.device || static_cast<uint64_t>(st.st_ino) != progress.inode ||
      static_cast<uint64_t>(st.st_size) < progress.offset) {
    // The log was replaced or cut since (rotated): its lines cannot be
    // counted, so they are written again rather than lost.
    sys_log(LOG_WARNING, "text log changed since a writer died in it; its %zu runs are written again\n",
            progress.appending.size());
  } else {
    off_t at = static_cast<off_t>(progress.offset);
    // Starts at the offset, so when not even one line was completed the cut goes back to where the
    // writer began.
    off_t line_end = at;  // just after the last whole line
    char buf[65536];
    for (;;) {
      ssize_t n = pread(read_fd, buf, sizeof buf, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] == '\n') {
          ++whole_lines;
          line_end = at + i + 1;
        }
      at += n;
    }
    // at is now the end of the data read, so a difference means bytes after the last newline. If
    // reading ended at 250 and the last newline is at 219, line_end is 220 and the log is cut to
    // 220 bytes.
    if (line_end != at) {
      if (ftruncate(write_fd, line_end) != 0) return false;
      sys_log(LOG_WARNING, "text log: a line cut short by a writer that died was cut off\n");
    }
  }
  // With run 4-6 and two whole lines, 4-5 become done and 6 stays unrecorded, so it will be
  // written again. A replaced log leaves whole_lines at 0 and adds nothing. progress changes only
  // from here on, after the last step that can fail.
  for (const seq_run& run : leading_records(progress.appending, whole_lines))
    progress.done.add(run.origin, run.first, run.last);
  progress.writing = false;
  progress.appending.clear();
  return true;
}
