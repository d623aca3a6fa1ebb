// tollflow's profile: the core's flush and reaping lines go to its system
// log, in its own texts, and its children's markers carry its name.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "netflow/profile.h"
#include "tests/common/core_fixture.h"

using namespace core_test;

namespace {

// Runs the shared core tests under tollflow's profile. The base set-up goes first, so the profile
// chosen here is the one in force when a test body starts.
class TollflowCore : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    use_agent_profile(tollflow_profile);
  }

  // Returns the texts of the captured log lines in order. A line of another priority fails the
  // test but is still returned, so the comparison that follows shows the whole list.
  std::vector<std::string> error_lines() {
    std::vector<std::string> got;
    for (const log_line& l : lines) {
      EXPECT_EQ(l.priority, LOG_ERR) << l.text;
      got.push_back(l.text);
    }
    return got;
  }
};

TEST_F(TollflowCore, FlushLinesGoToTheSystemLog) {
  // With debugging off, whatever is captured below reached the system log without depending on a
  // debug level.
  debug_level() = 0;
  fake.system_time = table.now + 1;
  alarm_handler(core, SIGALRM);
  // The order of the steps is part of the check: the lock is taken, the dump child is synchronized
  // and gets pid 1001, the lock is dropped, and then the write child follows with 1002.
  std::vector<std::string> want = {
      "Calling write log \n",
      "Write log called \n",
      "lck = 1 \n",
      "parent: synchronized with dump child \n",
      "dumppid is 1001\n",
      "lck = 0 \n",
      "parent: synchronized with write child \n",
      "writepid is 1002 \n",
      "Done freeing \n",
      "Write log finished \n",
  };
  EXPECT_EQ(error_lines(), want);

  lines.clear();
  alarm_handler(core, SIGALRM);  // not due
  EXPECT_TRUE(lines.empty());

  lines.clear();
  // Nine alarms give the four lines of a single attempt. No child has been reaped since the first
  // flush, so writing is still 1 and the attempt is put off.
  for (int t = 0; t < 9; ++t) alarm_handler(core, SIGALRM);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "Calling write log \n");
  EXPECT_EQ(lines[2].text, "flushing delayed (writing == 1, lck == 0, may_write == 1)\n");
  EXPECT_EQ(lines[2].priority, LOG_ERR);
  EXPECT_EQ(lines[3].text, "Write log finished \n");

  // Calls write_log directly, without waiting for an alarm. The line names the error although
  // writing is still set, and it is logged as LOG_INFO, so error_lines() would not fit here.
  core.flush.err_delay = 1;
  lines.clear();
  write_log(core, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "flushing delayed due to error\n");
  EXPECT_EQ(lines[1].priority, LOG_INFO);
}

TEST_F(TollflowCore, FlushWritesNoDebugLinesOfItsSteps) {
  debug_level() = DBG_STATE | DBG_MISC | DBG_ANNOY;
  fake.system_time = table.now + 1;
  alarm_handler(core, SIGALRM);
  for (const std::string& l : debug_lines()) {
    EXPECT_EQ(l.find("[STATE]"), std::string::npos) << l;
    EXPECT_EQ(l.find("Split into"), std::string::npos) << l;
    EXPECT_EQ(l.find("got signal"), std::string::npos) << l;
  }
  // Shows that debug output was being captured at all; without it, the loop above would also pass
  // on an empty list.
  EXPECT_TRUE(has_debug("[MISC ] Total of 0 entries\n"));
}

TEST_F(TollflowCore, ReapingLinesGoToTheSystemLog) {
  core.children.started(child_kind::writer, 300);
  core.children.started(child_kind::dump, 301);
  debug_level() = 0;
  core.flush.writing = 1;
  core.flush.dumping = 1;
  // A failing waitpid first, then both children, the older (the dump
  // child) first.
  fake.waits = {{-1, 0, EINTR}, {300, exited(0), 0}, {301, exited(2), 0}};
  child_finished(core, SIGCHLD);
  // A wait status keeps the exit code in its second byte, so exit code 2 reads as 512. An
  // interrupted waitpid (errno 4, EINTR) does not end the loop: it is reported and the next wait
  // follows. The -1 with errno 10 (ECHILD), once the children are used up, does end it.
  std::vector<std::string> want = {
      "-> got signal 17, handling\n",
      "  waitpid returned -1, status = 0, errno = 4\n",
      std::string("waitpid: signaled error: ") + std::strerror(EINTR) + "\n",
      "Huh? Child (-1) returned, but not the one we expected (300, 301)!\n",
      "child -1 signaled return \n",
      "  waitpid returned 301, status = 512, errno = 0\n",
      "child 301 exited with error status 2.\n",
      "set dumping to 0, ignored error condition\n",
      "child 301 signaled return \n",
      "  waitpid returned 300, status = 0, errno = 0\n",
      "set writing to 0\n",
      "child 300 signaled return \n",
      "  waitpid returned -1, status = 0, errno = 10\n",
      "<- got signal 17, done handling\n",
  };
  EXPECT_EQ(error_lines(), want);
}

// A killed child clears its flag and its return code is ignored; a writer that exits with 1 also
// sets err_delay.
TEST_F(TollflowCore, EveryEndOfAChildHasItsLine) {
  struct {
    const char* name;
    waitpid_result wait;
    std::string line;
  } cases[] = {
      {"writer killed", {300, killed(SIGKILL), 0}, "set writing to 0, ignored return code\n"},
      {"writer failed", {300, exited(1), 0}, "set writing to 0, setting err_delay\n"},
      {"dump killed", {301, killed(SIGTERM), 0}, "set dumping to 0, ignored return code\n"},
      {"dump done", {301, exited(0), 0}, "set dumping to 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one child of the case, whose end leaves none at work.
    core.children = child_set{};
    core.children.started(c.wait.pid == 300 ? child_kind::writer : child_kind::dump, c.wait.pid);
    core.flush.writing = 1;
    core.flush.dumping = 1;
    // One wait result per case, so the handler reaps this child and then meets the closing -1.
    fake.waits = {c.wait};
    lines.clear();
    child_finished(core, SIGCHLD);
    std::vector<std::string> got = error_lines();
    // The lines are counted from the end, because a failed child may add lines of its own before
    // them. The last two belong to the closing waitpid and the end of the handler. The size check
    // keeps the indexes from going below zero.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[got.size() - 4], c.line);
    EXPECT_EQ(got[got.size() - 3], "child " + std::to_string(c.wait.pid) + " signaled return \n");
  }
}

// The path is built from the profile's name, the kind of child and the number, joined by dots
// under /tmp.
TEST_F(TollflowCore, MarkersCarryItsName) {
  char path[128];
  marker_path(path, sizeof path, "write", 42);
  EXPECT_STREQ(path, "/tmp/tollflow.write.42");
}

}  // namespace
