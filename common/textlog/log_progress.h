// Which records' lines a text log already holds, so that a record that comes
// back from a journal or the spool (its writer died after it wrote the line)
// is never written twice, and a line cut short by a writer's death is cut off.
//
// File "<text log>.progress", mode 0600, replaced whole under the text log's
// flock, which every writer of the log holds while it appends:
//
//   tollmark-log-progress 1
//   writing <device> <inode> <offset>      while a writer appends: where it began
//   run <origin> <first seq> <last seq>    the records it appends, in order
//   done <origin> <first seq> <last seq>   records whose lines are in the log
//   end <number of items>
//
// A writer that finds "writing" left behind counts the whole lines after the
// offset: that many records of the runs have their line, the rest (and a cut
// line) do not. Entries go once no journal or spool holds their origin.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct seq_run {
  std::string origin;
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const seq_run&) const = default;
};

// Records named by (origin, seq), as sorted disjoint ranges per origin.
class record_set {
 public:
  void add(std::string_view origin, uint64_t first, uint64_t last);
  bool contains(std::string_view origin, uint64_t seq) const;
  bool empty() const { return ranges_.empty(); }
  void forget(std::string_view origin) { ranges_.erase(std::string(origin)); }
  std::vector<seq_run> runs() const;

 private:
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>, std::less<>> ranges_;
};

// Appends (origin, seq) to runs, extending the last run when it follows on.
void append_to_runs(std::vector<seq_run>& runs, std::string_view origin, uint64_t seq);

// The first n records of runs, as runs.
std::vector<seq_run> leading_records(const std::vector<seq_run>& runs, uint64_t n);

struct log_progress {
  bool writing = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t offset = 0;
  std::vector<seq_run> appending;  // the runs of the writer at work
  record_set done;
};

// Pure: the text of the file, and its reading (false with a message naming
// the line when it is not a whole file of this version).
std::string format_log_progress(const log_progress& progress);
bool parse_log_progress(std::istream& in, log_progress& out, std::string& error);

// "<text log>.progress"
std::string log_progress_path(const std::string& text_log);

// Reads the file (none: an empty progress). A file that does not parse is
// moved aside to "<path>.bad.<seconds>" and logged; true then with an empty
// progress. False with errno when it could not be read.
bool log_progress_load(const std::string& path, log_progress& out);
// Replaces the file whole (an empty progress removes it). False with errno.
bool log_progress_store(const std::string& path, const log_progress& progress);

// On the text log, locked (write_fd to cut it, read_fd to read it): when a
// writer died while appending, cuts off a line it left unfinished and moves
// the records whose lines it wrote whole to done. False with errno when the
// log could not be read or cut; progress is then unchanged.
bool log_progress_recover(int write_fd, int read_fd, log_progress& progress);
