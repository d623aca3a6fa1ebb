/*
 * Checks the record of which log records have reached a text log, from its in-memory runs through
 * its file form to recovery after a writer died. The first tests work on values alone: sets of
 * sequence ranges kept per origin, runs kept in write order, and the text format with its error
 * messages. The LogRecovery tests use real files in a temporary directory. There, recovery counts
 * the whole lines found after a saved offset, matches them in order to the records that were being
 * appended, and moves those into the done set.
 */
#include "common/textlog/log_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/base/debug_log.h"
#include "tests/support/temp_path.h"

namespace {

// A sorts before B, and the lists expected from runs() rely on that order. Both are 32 hex digits,
// a form the done line accepts, while "XYZ" is refused.
const std::string A = "0123456789abcdef0123456789abcdef";
const std::string B = "fedcba9876543210fedcba9876543210";

TEST(RecordSet, RangesMergeAndAnswerMembership) {
  record_set set;
  set.add(A, 1, 3);
  set.add(A, 4, 4);   // follows on: one range
  set.add(A, 10, 12);
  set.add(A, 6, 6);   // out of order
  // 5 touches both 1-4 and 6-6, so three ranges become 1-6. 10-12 stays apart because 7 to 9 were
  // never added.
  set.add(A, 5, 5);   // closes the gap to 6, and 4 to 5
  set.add(B, 2, 2);
  EXPECT_EQ(set.runs(), (std::vector<seq_run>{{A, 1, 6}, {A, 10, 12}, {B, 2, 2}}));
  struct {
    const std::string& origin;
    uint64_t seq;
    bool in;
  } cases[] = {{A, 0, false}, {A, 1, true},  {A, 6, true},  {A, 7, false}, {A, 9, false},
               {A, 12, true}, {A, 13, false}, {B, 1, false}, {B, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    EXPECT_EQ(set.contains(c.origin, c.seq), c.in);
  }
  set.forget(A);
  EXPECT_FALSE(set.contains(A, 1));
  EXPECT_TRUE(set.contains(B, 2));
}

TEST(RecordSet, RunsOfRecordsInWriteOrderAndTheirLeadingPart) {
  std::vector<seq_run> runs;
  for (uint64_t seq : {4, 5, 6}) append_to_runs(runs, B, seq);
  // Unlike the set, these runs keep write order, so B stays ahead of A. 7 does not follow 3, so it
  // opens a run of its own.
  for (uint64_t seq : {1, 2, 3, 7}) append_to_runs(runs, A, seq);
  EXPECT_EQ(runs, (std::vector<seq_run>{{B, 4, 6}, {A, 1, 3}, {A, 7, 7}}));
  EXPECT_TRUE(leading_records(runs, 0).empty());
  EXPECT_EQ(leading_records(runs, 2), (std::vector<seq_run>{{B, 4, 5}}));
  // Five records are the three of B 4-6 and then two of A 1-3, which cuts that run to 1-2.
  EXPECT_EQ(leading_records(runs, 5), (std::vector<seq_run>{{B, 4, 6}, {A, 1, 2}}));
  EXPECT_EQ(leading_records(runs, 99), runs);
}

TEST(LogProgressFile, ComesBackAsItWasAndRefusesWhatIsNotWhole) {
  log_progress p;
  p.writing = true;
  p.device = 2049;
  p.inode = 77;
  // The largest 64-bit value has to survive the trip through text unchanged.
  p.offset = 18446744073709551615u;
  p.appending = {{A, 1, 500}, {B, 3, 3}};
  p.done.add(B, 1, 2);
  std::string text = format_log_progress(p);
  std::istringstream in(text);
  log_progress back;
  std::string error;
  ASSERT_TRUE(parse_log_progress(in, back, error)) << error;
  EXPECT_TRUE(back.writing);
  EXPECT_EQ(back.device, 2049u);
  EXPECT_EQ(back.inode, 77u);
  EXPECT_EQ(back.offset, p.offset);
  EXPECT_EQ(back.appending, p.appending);
  EXPECT_EQ(back.done.runs(), p.done.runs());

  const std::string v = "tollmark-log-progress 1\n";
  // Each error names the line where parsing stopped; a missing end line is reported one past the
  // last line read. The number after "end" counts the items between it and the version line. "end
  // 1" without a newline is refused although its count is right, since the line itself may be
  // incomplete.
  struct {
    std::string text;
    const char* error;
  } bad[] = {
      {"", "line 1: no version line"},
      {"tollmark-log-progress 2\nend 0\n", "line 1: unknown version"},
      {v, "line 2: no end line"},
      {v + "done " + A + " 1 2\nend 2\n", "line 3: end line does not match the items"},
      {v + "done " + A + " 1 2\nend 1", "line 3: line cut short"},
      {v + "done " + A + " 3 2\nend 1\n", "line 2: bad done line"},
      {v + "done XYZ 1 2\nend 1\n", "line 2: bad done line"},
      {v + "run " + A + " 1 2\nend 1\n", "line 2: bad run line"},
      {v + "done " + A + " 1 2\nwriting 1 2 3\nend 2\n", "line 3: bad writing line"},
      {v + "writing 1 2\nend 1\n", "line 2: bad writing line"},
      {v + "hello\nend 1\n", "line 2: unknown item"},
      {v + "end 0\nmore\n", "line 3: text after the end line"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    std::istringstream bad_in(c.text);
    EXPECT_FALSE(parse_log_progress(bad_in, back, error));
    EXPECT_EQ(error, c.error);
  }
}

class LogRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures nothing, which works because logged is static. Text piles up across
    // tests, so a test clears it before the step whose message it checks.
    sys_log_hook() = [](int, const char* text) { logged += text; };
    // mkdtemp replaces the X's in place, so the template must be a writable string.
    std::string dir_template = test_support::temp_template("tollmark-log-progress.XXXXXX");
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir = dir_template;
    log = dir + "/traffic.log";
  }
  void TearDown() override {
    sys_log_hook() = nullptr;
    std::filesystem::remove_all(dir);
  }
  // The temporary stream is destroyed at the end of its statement, so the text is on file before
  // open() runs. Earlier content is truncated, and the caller closes the descriptor.
  int open_log(const std::string& text) {
    std::ofstream(log, std::ios::binary) << text;
    return open(log.c_str(), O_RDWR | O_APPEND);
  }
  std::string contents() {
    std::ifstream in(log, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Describes a writer that died while appending five records, A 1-3 and then B 8-9, starting at
  // offset. Device and inode come from the open file, so recovery recognises it as the same log.
  log_progress writing_from(int fd, uint64_t offset) {
    struct stat st {};
    fstat(fd, &st);
    log_progress p;
    p.writing = true;
    p.device = st.st_dev;
    p.inode = st.st_ino;
    p.offset = offset;
    p.appending = {{A, 1, 3}, {B, 8, 9}};
    return p;
  }
  static inline std::string logged;
  std::string dir;
  std::string log;
};

TEST_F(LogRecovery, WholeLinesOfADeadWriterAreDoneAndItsCutLineGoes) {
  const std::string before = "old line\n";
  struct {
    const char* name;
    std::string after;        // what the dead writer left after the offset
    std::string kept;         // what stays of it
    std::vector<seq_run> done;  // with {B, 1, 1} of an earlier writer
  } cases[] = {
      {"nothing written", "", "", {{B, 1, 1}}},
      {"cut first line", "half a li", "", {{B, 1, 1}}},
      {"two lines and a cut one", "one\ntwo\nthr", "one\ntwo\n", {{A, 1, 2}, {B, 1, 1}}},
      {"four whole lines", "1\n2\n3\n4\n", "1\n2\n3\n4\n", {{A, 1, 3}, {B, 1, 1}, {B, 8, 8}}},
      {"all five", "1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5\n", {{A, 1, 3}, {B, 1, 1}, {B, 8, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open_log(before + c.after);
    ASSERT_GE(fd, 0);
    // The offset is 9, just past "old line\n", so that line is neither counted nor cut.
    log_progress p = writing_from(fd, before.size());
    p.done.add(B, 1, 1);  // from an earlier writer: stays
    ASSERT_TRUE(log_progress_recover(fd, fd, p));
    close(fd);
    EXPECT_EQ(contents(), before + c.kept);
    EXPECT_EQ(p.done.runs(), c.done);
    EXPECT_FALSE(p.writing);
    EXPECT_TRUE(p.appending.empty());
  }
}

TEST_F(LogRecovery, ALogReplacedSinceIsNotCountedOrCut) {
  int fd = open_log("x\n");
  ASSERT_GE(fd, 0);
  log_progress p = writing_from(fd, 0);
  // The log holds one whole line after offset 0, which would count as A 1 if the inode still
  // matched.
  p.inode += 1;  // another file by now (rotated)
  logged.clear();
  ASSERT_TRUE(log_progress_recover(fd, fd, p));
  close(fd);
  EXPECT_EQ(contents(), "x\n");
  EXPECT_TRUE(p.done.empty()) << "its records are written again rather than lost";
  EXPECT_NE(logged.find("text log changed since a writer died in it"), std::string::npos) << logged;
}

TEST_F(LogRecovery, StoreAndLoadReplaceTheFileWholeAndSetADamagedOneAside) {
  const std::string path = log_progress_path(log);
  log_progress p;
  p.done.add(A, 1, 9);
  ASSERT_TRUE(log_progress_store(path, p));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log_progress back;
  ASSERT_TRUE(log_progress_load(path, back));
  EXPECT_TRUE(back.done.contains(A, 9));

  ASSERT_TRUE(log_progress_store(path, log_progress{}));
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing to keep: no file";

  // The second line has no newline, so it reads as cut short. Loading still succeeds, and the A
  // records that back held from the earlier load must be gone.
  std::ofstream(path) << "tollmark-log-progress 1\ndone";
  logged.clear();
  ASSERT_TRUE(log_progress_load(path, back));
  EXPECT_TRUE(back.done.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(logged.find("is damaged (line 2: line cut short), moved to " + path + ".bad."), std::string::npos)
      << logged;
}

}  // namespace
