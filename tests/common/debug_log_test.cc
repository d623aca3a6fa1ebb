/*
 * Checks how a debug line is built and filtered, and how a system-log line is repeated on standard
 * error. The debug cases call the formatter through a variadic wrapper or capture what DBG writes
 * under a given mask. The echo cases install a hook that collects the logged text, so that both
 * outputs of one sys_log call can be compared. Hook and echo name outlast a single call, so the
 * test sets both again when it is done with them.
 */
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "common/base/debug_log.h"
#include "tests/support/debug_output.h"

namespace {

std::string format_line(long when, int mask, const char* fmt, ...) {
  char out[512];
  va_list ap;
  va_start(ap, fmt);
  dbg_format_line(out, sizeof out, when, mask, fmt, ap);
  va_end(ap);
  return out;
}

TEST(DebugLog, LevelNameIsTheLowestSetBit) {
  struct {
    int mask;
    const char* name;
  } cases[] = {
      {0x2, "CONF "},  {0x4, "STATE"}, {0x204, "STATE"}, {0x200, "SIG  "},
      {0x400, "ERROR"}, {0x40000000, "ANNOY"}, {0x0, "NONE "}, {0x1, "NONE "},
      {0x800, ""},     {0x100, "STATS"},
  };
  // The mask 0x204 holds 0x200 and 0x4, and the lower bit names it STATE. An unnamed bit such as
  // 0x800 gives an empty string, while 0 and 0x1 give NONE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_STREQ(dbg_level_name(c.mask), c.name);
  }
}

TEST(DebugLog, LineCarriesLocalTimeLevelAndMessage) {
  // The line shows local time, so the zone is fixed first; without tzset the expected 10:20:05
  // could depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // 15 March 2001 10:20:05 UTC
  EXPECT_EQ(format_line(984651605L, DBG_STATE, "entering daemon_stop\n"),
            "15/03 10:20:05 [STATE] entering daemon_stop\n");
  EXPECT_EQ(format_line(984651605L, DBG_STATE | DBG_SIG, "x %d\n", 7), "15/03 10:20:05 [STATE] x 7\n");
}

TEST(DebugLog, MaskTestWritesOnlySharedBits) {
  std::string written = test_support::debug_output(DBG_STATS, [] {
    DBG(DBG_STATE, "hidden\n");
    DBG(DBG_STATE | DBG_STATS, "shown\n");
  });
  EXPECT_EQ(written.find("hidden"), std::string::npos);
  EXPECT_NE(written.find("[STATE] shown\n"), std::string::npos);
}

}  // namespace

// A program in the foreground on a terminal shows its system-log lines
// there as well, "name: text" with one line end, %m expanded; the system
// log keeps getting them.
TEST(SystemLogEcho, EveryLineAlsoOnStandardError) {
  // Static, so that the hook can reach it without a capture.
  static std::vector<std::string> kept;
  kept.clear();
  sys_log_hook() = [](int, const char* text) { kept.emplace_back(text); };
  const struct {
    const char* echo;  // null: no terminal
    const char* fmt;
    int error;
    const char* on_stderr;
    const char* logged;
  } cases[] = {
      {"tolleth", "error opening debug file %s: %m\n", ENOENT,
       "tolleth: error opening debug file /x/debug: No such file or directory\n",
       "error opening debug file /x/debug: No such file or directory\n"},
      {"tollflow", "no line end %s", 0, "tollflow: no line end /x/debug\n", "no line end /x/debug"},
      {"tolleth", "two line ends %s\n\n", 0, "tolleth: two line ends /x/debug\n", "two line ends /x/debug\n\n"},
      {"tolleth", "100%% of %s", 0, "tolleth: 100% of /x/debug\n", "100% of /x/debug"},
      {nullptr, "error opening debug file %s: %m\n", ENOENT, "",
       "error opening debug file /x/debug: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    kept.clear();
    const char* before = sys_log_echo(c.echo);
    testing::internal::CaptureStderr();
    // Set last before the call, because %m reads errno and starting the capture could change it.
    errno = c.error;
    sys_log(LOG_ERR, c.fmt, "/x/debug");
    std::string shown = testing::internal::GetCapturedStderr();
    sys_log_echo(before);
    EXPECT_EQ(shown, c.on_stderr);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], c.logged);
  }
  sys_log_hook() = nullptr;
}

TEST(SystemLogEcho, OnlyWhenStandardErrorIsATerminal) {
  // Under the test runner standard error is a file or a pipe.
  if (isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal here";
  EXPECT_EQ(terminal_echo_name("tolleth"), nullptr);
}
