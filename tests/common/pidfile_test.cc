/*
 * Checks how a pid is read from a line and from a pid file, how the file is written, and how a pid
 * is probed. Parsing is tested on plain strings; the file tests work in a directory of their own
 * and tell the outcomes apart by the returned state. Links and FIFOs at the file's name must be
 * refused by reading and writing alike.
 */
#include "common/sys/pidfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/support/temp_path.h"

namespace {

// Leading blanks and a plus sign are accepted, and reading stops at the first character that is no
// digit, so "99abc" gives 99. The result must lie between 1 and INT_MAX: 2147483648 is refused,
// not wrapped to a negative pid.
TEST(PidLine, ReadLikeScanfDecimal) {
  struct {
    const char* line;
    pid_t pid;  // 0: no usable pid
  } cases[] = {
      {"123", 123},      {"123\n", 123},   {"  42", 42},      {"\t7 extra", 7},   {"99abc", 99},
      {"+5", 5},         {"", 0},          {"\n", 0},         {"abc", 0},         {"-12", 0},
      {"0", 0},          {"-0", 0},        {"2147483647", INT_MAX},               {"2147483648", 0},
      {"99999999999999999999", 0},         {"- 5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<pid_t> got = parse_pid_line(c.line);
    EXPECT_EQ(got.value_or(0), c.pid);
  }
}

class PidFileIo : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl_text = test_support::temp_template("tollmark-pidio.XXXXXX");
    char* tmpl = tmpl_text.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.pid";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A file that cannot be opened gives an empty string.
  std::string get(const std::string& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

// The old text is longer than the new, so without truncation the file would begin "471156789 and a
// long tail".
TEST_F(PidFileIo, WrittenPidReadsBackAndTruncatesTheOld) {
  std::ofstream(path_) << "123456789 and a long tail of text\n";
  ASSERT_EQ(pidfile_write(path_.c_str(), "4711"), pidfile_write_result::written);
  EXPECT_EQ(get(path_), "4711");
  pidfile_content c = pidfile_read(path_.c_str());
  EXPECT_EQ(c.state, pidfile_state::found);
  EXPECT_EQ(c.pid, 4711);
  EXPECT_EQ(pidfile_read((dir_ + "/missing").c_str()).state, pidfile_state::absent);
}

// A number starting at the line's 80th byte is not found, and an empty first line is not skipped
// in favour of the 77 below it.
TEST_F(PidFileIo, OnlyTheFirstEightyBytesOfTheFirstLineCount) {
  std::ofstream(path_) << std::string(79, ' ') << "12\n";
  EXPECT_EQ(pidfile_read(path_.c_str()).state, pidfile_state::no_pid);
  std::ofstream(path_) << "\n77\n";
  EXPECT_EQ(pidfile_read(path_.c_str()).state, pidfile_state::no_pid);
}

TEST_F(PidFileIo, NothingPlantedAtTheNameIsUsed) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "77\n";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(pidfile_read(path_.c_str()).state, pidfile_state::symlink);
  EXPECT_EQ(pidfile_write(path_.c_str(), "1\n"), pidfile_write_result::symlink);
  EXPECT_EQ(get(target), "77\n");

  // A FIFO would block a plain open until someone reads it.
  unlink(path_.c_str());
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(pidfile_read(path_.c_str()).state, pidfile_state::not_ours);
  EXPECT_EQ(pidfile_write(path_.c_str(), "1\n"), pidfile_write_result::failed);  // no reader: ENXIO
}

// To kill(), 0 means the caller's process group and -1 every process it may signal, so both have
// to be refused as pids and not simply passed on.
TEST(PidAlive, ProbesWithoutSignalling) {
  EXPECT_TRUE(pid_alive(getpid()));
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(-1));
}

}  // namespace
