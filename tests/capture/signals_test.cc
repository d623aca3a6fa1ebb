/*
 * Checks what the agent does on each operator signal by calling the handlers directly, without
 * raising a signal. signal_debug gets the accounting core and the configuration, and the tests
 * look at what it changes: the debug level, the core's may_write flag and the record in force.
 * Output is followed on two roads, system log lines caught in log_ and debug text written to a
 * temporary file. Debug level, debug file and fname are global, so the tests put them back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "capture/signals.h"
#include "capture/tolleth.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/flush/accounting_core.h"
#include "common/flush/flush.h"
#include "tests/support/sys_log_capture.h"
#include "tests/support/temp_path.h"

namespace {

using test_support::log_line;

// Lends the debug log a temporary file for the length of a test and keeps the previous one for
// TearDown.
class OperatorSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level = debug_level();
    saved_dbg = dbg_file().lend(std::tmpfile());
  }
  void TearDown() override {
    debug_level() = saved_level;
    // Close before lending: once saved_dbg is back, get() would return that file and the wrong one
    // would be closed.
    std::fclose(dbg_file().get());
    dbg_file().lend(saved_dbg);
  }
  // Reads the debug file from its start and drops whatever stands before the first bracket of a
  // line, so the expected texts begin at the category, such as "[SIG  ]". Buffered output is
  // flushed first.
  std::string debug_text() {
    std::fflush(dbg_file().get());
    std::rewind(dbg_file().get());
    std::string text;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, dbg_file().get()) != nullptr) {
      std::string line = buf;
      size_t bracket = line.find('[');
      text += bracket == std::string::npos ? line : line.substr(bracket);
    }
    return text;
  }
  test_support::sys_log_capture log_;
  std::vector<log_line>& lines = log_.lines;
  int saved_level = 0;
  FILE* saved_dbg = nullptr;
  // The record in force that SIGHUP replaces, and the core whose pause the
  // operator's signals set.
  config_ptr configuration;
  // table and configuration must stay above core, which is built from them: members are
  // constructed in order of declaration and destroyed in reverse.
  record_table table;
  accounting_core core{table, configuration};
};

// SIGUSR1 adds one to the level and SIGUSR2 sets it to 0 from wherever it is. Only the latter
// reaches the system log, hence one line after five signals.
TEST_F(OperatorSignals, DebugLevelSteps) {
  debug_level() = 0;
  for (int i = 0; i < 3; ++i) signal_debug(core, configuration, SIGUSR1);
  EXPECT_EQ(debug_level(), 3);
  signal_debug(core, configuration, SIGUSR1);
  EXPECT_EQ(debug_level(), 4);
  signal_debug(core, configuration, SIGUSR2);
  EXPECT_EQ(debug_level(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_DEBUG);
  EXPECT_EQ(lines[0].text, "turning off debugging\n");
  signal_debug(core, configuration, SIGUSR1);
  EXPECT_EQ(debug_level(), 1);
}

// Both categories are switched on because each signal writes one line to each. The numbers 20 and
// 18 are SIGTSTP and SIGCONT on Linux for common processors.
TEST_F(OperatorSignals, PauseAndResumeWriting) {
  debug_level() = DBG_STATE | DBG_SIG;
  core.flush.may_write = 1;
  signal_debug(core, configuration, SIGTSTP);
  EXPECT_EQ(core.flush.may_write, 0);
  signal_debug(core, configuration, SIGCONT);
  EXPECT_EQ(core.flush.may_write, 1);
  EXPECT_EQ(debug_text(),
            "[SIG  ] got signal 20, handling\n"
            "[STATE] received SIGTSTP\n"
            "[SIG  ] got signal 18, handling\n"
            "[STATE] received SIGCONT\n");
}

// The four strings go out as a single log line, so a change to any of them or to their order has
// to be made here as well.
TEST_F(OperatorSignals, RevisionStrings) {
  signal_debug(core, configuration, SIGWINCH);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_DEBUG);
  EXPECT_EQ(lines[0].text,
            "tolleth, revisions:\n$Revision: 1.15 $\n$Revision: 1.8 $\n$Revision: 1.14 $\n"
            "$Revision: 1.8 $\n");
}

TEST_F(OperatorSignals, StraySignalsOnlyLog) {
  debug_level() = DBG_SIG;
  signal_ignore(SIGPIPE);
  signal_ignore(SIGQUIT);
  signal_debug(core, configuration, SIGQUIT);
  EXPECT_EQ(debug_text(),
            "[SIG  ] got signal 13, ignoring\n"
            "[SIG  ] got signal 3, ignoring\n"
            "[SIG  ] got signal 3, handling\n"
            "[SIG  ] signal_debug received signal 3, this can't happen\n");
  // Just one line for three calls: signal_ignore writes debug text only, while a signal that
  // signal_debug has no case for is also reported to the system log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_INFO);
  EXPECT_EQ(lines[0].text, "signal_debug received signal 3, this can't happen\n");
  debug_level() = 0;
  signal_ignore(SIGPIPE);
  EXPECT_EQ(lines.size(), 1u);
}

// Signals raised by a fault keep their default action, as do SIGKILL and SIGSTOP, which no process
// can catch.
TEST_F(OperatorSignals, FaultSignalsKeepTheirDefault) {
  struct {
    int sig;
    bool keeps_default;
  } cases[] = {
      {SIGSEGV, true}, {SIGBUS, true},  {SIGFPE, true},   {SIGILL, true},
      {SIGKILL, true}, {SIGSTOP, true}, {SIGPIPE, false}, {SIGQUIT, false},
      {SIGHUP, false}, {SIGTRAP, false}, {SIGRTMAX, false}, {63, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(signal_keeps_default(c.sig), c.keeps_default);
  }
}

// A reread that fails leaves the agent as it was: record, debug level and
// capture (the capture is not touched before the new record is in hand).
TEST_F(OperatorSignals, FailedRereadKeepsThePreviousConfiguration) {
  std::string path_text = test_support::temp_template("tollmark-reread.XXXXXX");
  char* path = path_text.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The global is pointed into path_text, a local string, so the old value has to be back before
  // the test ends.
  char* saved_fname = fname;
  fname = path;
  // The second row parses but names no device, so it has no reason line and is refused all the
  // same. Its "debug 4095" must not take effect: the level has to stay 5.
  struct {
    const char* name;
    const char* contents;  // null: the file is gone
    const char* reason;    // of the error line; null: the file was read
  } cases[] = {
      {"broken line", "logfile /x\ndumpfile /y\nheaders eth 14 1\nflush\nsegmnet 10.0.0.0 255.0.0.0\n",
       "unknown keyword segmnet in line 5"},
      {"no device", "logfile /x\ndumpfile /y\nheaders eth 14 1\ndebug 4095\n", nullptr},
      {"missing file", nullptr, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configuration = std::make_unique<config>();
    // An arbitrary mark: the pointer check shows that the record was not replaced, the 77 that it
    // was not overwritten in place.
    configuration->flush = 77;
    const config* before = configuration.get();
    debug_level() = 5;
    if (c.contents != nullptr) {
      std::ofstream(path) << c.contents;
    } else {
      unlink(path);
    }
    // Each row expects the same "failed" line, so one left from the row before would hide its
    // absence.
    lines.clear();
    signal_debug(core, configuration, SIGHUP);
    EXPECT_EQ(configuration.get(), before);
    EXPECT_EQ(configuration->flush, 77);
    EXPECT_EQ(debug_level(), 5);
    EXPECT_TRUE(log_.has(
        LOG_ERR, std::string("rereading ") + path + " failed, keeping the previous configuration\n"));
    if (c.reason != nullptr) {
      EXPECT_TRUE(log_.has(LOG_ERR, std::string("error reading config file ") + path + ": " + c.reason + "\n"));
    }
  }
  unlink(path);
  fname = saved_fname;
}

}  // namespace
