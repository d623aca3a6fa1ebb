/*
 * Checks which trace messages are emitted, where they go and when one ends the program. The
 * fixture tests set the global level, mode and program name, call trace_log, and read what
 * log_capture recorded or what reached standard error. The last test forks instead, because it
 * needs the real fatal path with no capture in place.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "common/sys/event_loop.h"
#include "netflow/trace_log.h"

namespace {

using nf_test::log_capture;

// Saves the three globals before each test and puts them back afterwards, so a test may set them
// freely without affecting the next one.
struct trace_state : ::testing::Test {
  void SetUp() override {
    saved_level = trace_level;
    saved_daemon = mode_daemon;
    saved_app = app_file;
  }
  void TearDown() override {
    trace_level = saved_level;
    mode_daemon = saved_daemon;
    app_file = saved_app;
  }
  int saved_level = 0, saved_daemon = 0;
  const char* saved_app = nullptr;
};

// A message is emitted when its type is not above the threshold, while type 0 exits either way:
// threshold -1 with type 0 gives no line but still one exit with status 1.
TEST_F(trace_state, LevelsAboveTheThresholdAreSuppressedAndFatalAlwaysExits) {
  struct {
    int threshold;
    int type;
    bool emitted;
    bool exits;
  } cases[] = {
      {3, 0, true, true},   {3, 3, true, false},  {3, 4, false, false}, {0, 0, true, true},
      {0, 1, false, false}, {0, 2, false, false}, {2, 2, true, false},  {2, 3, false, false},
      {-1, 0, false, true}, {-1, 3, false, false}, {4, 4, true, false},
  };
  mode_daemon = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " type " << c.type);
    log_capture cap;
    trace_level = c.threshold;
    trace_log(c.type, "main", "message %d", c.type);
    EXPECT_EQ(cap.lines.size(), c.emitted ? 1u : 0u);
    EXPECT_EQ(cap.exits.size(), c.exits ? 1u : 0u);
    if (c.exits) {
      EXPECT_EQ(cap.exits.front(), 1);
    }
  }
}

TEST_F(trace_state, DaemonSendsTheBareMessageAtTheLevelsPriority) {
  const int expected[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
  mode_daemon = 1;
  trace_level = 4;
  for (int type = 0; type < 5; ++type) {
    SCOPED_TRACE(type);
    // A new capture for each type keeps the count at one line, and it also records the exit that
    // type 0 asks for.
    log_capture cap;
    trace_log(type, "main", "listening port %d", 7223);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].priority, expected[type]);
    EXPECT_EQ(cap.lines[0].text, "listening port 7223");
  }
}

TEST_F(trace_state, ForegroundWritesInvocationModuleAndLevelToStandardError) {
  const char* names[] = {"fatal error", "error", "warning", "info", "debug"};
  mode_daemon = 0;
  trace_level = 4;
  app_file = "./tollflow";
  for (int type = 0; type < 5; ++type) {
    SCOPED_TRACE(type);
    log_capture cap;
    testing::internal::CaptureStderr();
    trace_log(type, "main", "can't write pid file `%s' - %d (%s)", "/var/tmp/tollflow.pid", 13,
            "Permission denied");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("./tollflow:main:") + names[type] +
                       ": can't write pid file `/var/tmp/tollflow.pid' - 13 (Permission denied)\n");
    EXPECT_TRUE(cap.lines.empty());
  }
}

}  // namespace

namespace {

// Without a test's hook, a fatal trace ends nothing where it is: it asks the
// main loop for the stop with status 1, and the program ends once the loop
// has returned. Seen in a child, whose loop is its own.
TEST(TraceFatal, AsksTheMainLoopForTheStopWithOne) {
  // Flushed before the fork so that the child doesn't inherit buffered output and print it twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    trace_level = -1;  // not emitted, and still fatal
    trace_log(0, "main", "can't read from socket - %d (%s)", 9, "Bad file descriptor");
    // Adding 10 keeps the stop code apart from 3, which means no stop was requested; code 1 comes
    // out as 11. _exit skips the exit handlers and stdio flushing inherited from the test runner.
    _exit(main_loop().stopped() ? 10 + main_loop().stop_code() : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 11);
}

}  // namespace
