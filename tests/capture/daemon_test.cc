/*
 * Checks how the agent claims its pid file and how it ends. PidFile gives each test a fresh
 * directory, points the global pid_file into it and collects log lines through sys_log_hook. Stop
 * builds on that and runs the ending in a forked child, because the stop finishes with exit; the
 * parent then judges the exit status and the files left behind. The pid file, the hooks and
 * offline_file are global to the process, so what a test changes has to be put back in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/daemon.h"
#include "capture/tolleth.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"
#include "tests/support/temp_path.h"

namespace {

// Filled by keep_line in order of arrival. Tests compare whole lines with their line ends, so a
// test that claims more than once clears it in between.
std::vector<std::string> logged;
void keep_line(int, const char* text) { logged.emplace_back(text); }

// A dead pid: a child that has been reaped.
pid_t dead_pid() {
  // The child leaves by _exit, so it runs no exit handlers and flushes no copied output. After
  // waitpid the number names no process, unless the system hands it out again.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class PidFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl_text = test_support::temp_template("tollmark-pid.XXXXXX");
    char* tmpl = tmpl_text.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tolleth.pid";
    // Has to come before any claim, or the claim would go to the path set before.
    pid_file.use_path(path_.c_str());
    logged.clear();
    sys_log_hook() = keep_line;
  }
  void TearDown() override {
    // The hook and the path are put back before the directory goes, so nothing later logs into
    // this fixture or claims a file in a removed directory.
    sys_log_hook() = nullptr;
    pid_file.use_path("/var/run/tolleth.pid");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void put(const std::string& text) const { std::ofstream(path_) << text; }
  std::string get(const std::string& p) const {
    std::ifstream in(p);
    if (!in) return "<none>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What a successful claim leaves in the file: this process's pid and a line end.
  std::string own_line() const { return std::to_string(getpid()) + "\n"; }
  std::string dir_, path_;
};

// claim gives 1 when the file was taken and 0 when the process named in it still runs; the tests
// below add -1 for a name that can't be used. A file with our own pid counts as left over, since
// the only process with that number is the one asking.
TEST_F(PidFile, WhatIsFoundDecidesWhetherTheAgentRuns) {
  const pid_t dead = dead_pid();
  // The parent is a process that surely runs during the test and isn't this one.
  const pid_t alive = getppid();
  struct {
    const char* what;
    bool present;
    std::string content;
    int result;
    std::vector<std::string> lines;
    bool rewritten;
  } cases[] = {
      {"no pid file", false, "", 1, {}, true},
      {"dead pid", true, std::to_string(dead) + "\n", 1,
       {"found pid-file with pid " + std::to_string(dead) + "\n",
        "process " + std::to_string(dead) + " doesn't exist anymore\n"},
       true},
      {"live pid", true, std::to_string(alive) + "\n", 0,
       {"found pid-file with pid " + std::to_string(alive) + "\n",
        "process " + std::to_string(alive) + " is still running.\n"},
       false},
      {"our own pid, left from an earlier life", true, std::to_string(getpid()) + "\n", 1,
       {"found pid-file with pid " + std::to_string(getpid()) + "\n",
        "process " + std::to_string(getpid()) + " doesn't exist anymore\n"},
       true},
      {"empty file", true, "", 1, {"found pid-file without a pid, taking it over\n"}, true},
      {"garbage", true, "tolleth\n", 1, {"found pid-file without a pid, taking it over\n"}, true},
      // 0 and -1 would probe a process group or every process.
      {"pid 0", true, "0\n", 1, {"found pid-file without a pid, taking it over\n"}, true},
      {"pid -1", true, "-1\n", 1, {"found pid-file without a pid, taking it over\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a file and with an empty log, so neither the file written nor the
    // lines logged by the case before can satisfy this one.
    unlink(path_.c_str());
    logged.clear();
    pid_file.use_path(path_.c_str());
    if (c.present) put(c.content);
    EXPECT_EQ(pid_file.claim(), c.result);
    EXPECT_EQ(logged, c.lines);
    // A file that isn't taken must keep its content byte for byte; a taken one holds only our
    // line, with nothing of a longer old text behind it.
    EXPECT_EQ(get(path_), c.rewritten ? own_line() : c.content);
    EXPECT_EQ(pid_file.written(), c.result == 1);
  }
}

TEST_F(PidFile, PlantedSymbolicLinkIsNotFollowed) {
  const std::string target = dir_ + "/precious";
  std::ofstream(target) << "keep me\n";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(pid_file.claim(), -1);
  EXPECT_EQ(get(target), "keep me\n");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "pid-file " + path_ + " is a symbolic link, not used\n");
  EXPECT_FALSE(pid_file.written());

  // A dangling link would be created through by a plain open.
  unlink(target.c_str());
  logged.clear();
  EXPECT_EQ(pid_file.claim(), -1);
  // The target was removed above, so its absence now shows that the second claim didn't create it
  // through the link.
  EXPECT_EQ(get(target), "<none>");
}

// An empty directory at the path exists but can't be a pid file. The claim must refuse it with one
// log line rather than try to replace it.
TEST_F(PidFile, DirectoryAtTheNameIsRefused) {
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(pid_file.claim(), -1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "pid-file " + path_ + " is not a regular file of ours, not used\n");
}

TEST_F(PidFile, UnwritableDirectoryIsAFailure) {
  // The parent directory doesn't exist, so creating the file fails and the system's error text
  // ends the log line.
  pid_file.use_path("/nonexistent-dir/tolleth.pid");
  EXPECT_EQ(pid_file.claim(), -1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "can't write pid-file /nonexistent-dir/tolleth.pid: No such file or directory\n");
}

// --- the stop ---------------------------------------------------------------

bool flush_ok(accounting_core&) { return true; }
// The two outcomes of a final flush. Tests put one of them into daemon_final_flush, so that no
// stop here runs the real write_log_final.
bool flush_failed(accounting_core&) { return false; }

// In the dying child the log lines go to a file the test reads afterwards.
FILE* stop_log = nullptr;
// Writes the priority in front of the text so the test can check both, and flushes each line
// because a child that ends by _exit would lose buffered output.
void log_to_file(int priority, const char* text) {
  fprintf(stop_log, "%d %s", priority, text);
  fflush(stop_log);
}

class Stop : public PidFile {
 protected:
  void SetUp() override {
    // The base goes first: it makes dir_, which both paths below are built from.
    PidFile::SetUp();
    debug_path_ = dir_ + "/debug";
    log_path_ = dir_ + "/syslog";
  }
  void TearDown() override {
    daemon_final_flush = write_log_final;
    offline_file = nullptr;
    PidFile::TearDown();
  }
  // Runs daemon_stop(sig) in a child, as the agent's last act: main ends
  // with its status.
  void stop(int sig) {
    // Uses exit, not _exit, so the exit handlers run as they would after a return from main.
    in_child([this, sig] { exit(daemon_stop(core, sig)); });
  }
  // Runs last in a child; a child that comes back from it ends with 42.
  void in_child(const std::function<void()>& last) {
    // The debug file, the log file and the hook are set up before the fork, so the child inherits
    // them open. The parent closes its own copies after the wait and takes keep_line back as its
    // hook.
    ASSERT_TRUE(dbg_file().open(debug_path_.c_str()));
    debug_level() = DBG_STATE;
    stop_log = fopen(log_path_.c_str(), "a");
    sys_log_hook() = log_to_file;
    fflush(nullptr);  // the child's exit must not print the test's output twice
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      last();
      _exit(42);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status and fails the test here.
    ASSERT_TRUE(WIFEXITED(status));
    exit_status_ = WEXITSTATUS(status);
    sys_log_hook() = keep_line;
    fclose(stop_log);
    dbg_file().close();
    debug_level() = 0;
  }
  // The debug lines without their time stamps.
  std::vector<std::string> debug_lines() const {
    // Drops what stands before the first bracket, leaving for example "[STATE] wrote final log".
    // Every debug line must hold a bracket, since substr throws when find gives npos.
    std::vector<std::string> lines;
    std::ifstream in(debug_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('[')));
    return lines;
  }
  std::string debug_path_, log_path_;
  // No child can leave -1, as exit statuses run from 0 to 255.
  int exit_status_ = -1;
  config_ptr configuration;  // none: the core reads the defaults
  record_table table;
  // Built from table and configuration, so it must be declared after them: members are constructed
  // in the order of their declaration.
  accounting_core core{table, configuration};
};

TEST_F(Stop, LiveAgentRemovesItsPidFileAndEndsWithOne) {
  // Claimed in the parent. The child gets a copy of pid_file in the fork and so may remove the
  // file as its own.
  ASSERT_EQ(pid_file.claim(), 1);
  daemon_final_flush = flush_ok;
  stop(SIGTERM);
  EXPECT_EQ(exit_status_, 1);
  EXPECT_EQ(get(path_), "<none>");
  EXPECT_EQ(get(log_path_), std::to_string(LOG_INFO) + " net accounting daemon terminating (15)\n");
  // The order matters as much as the lines: the final log is written before the pid file goes, and
  // syslog is closed last.
  std::vector<std::string> want = {
      "[STATE] entering daemon_stop", "[STATE] wrote final log", "[STATE] unlinked PID_FILE",
      "[STATE] did syslog message",   "[STATE] cleaned up capture", "[STATE] closed syslog",
  };
  EXPECT_EQ(debug_lines(), want);
}

TEST_F(Stop, CaptureFileRunTellsByItsStatusWhetherAllWasWritten) {
  struct {
    bool (*flush)(accounting_core&);
    int status;
  } cases[] = {{flush_ok, 0}, {flush_failed, 1}};
  // A live agent's pid file beside the run is not the run's to remove.
  put("4242\n");
  // Makes this a run over a capture file. Its status then tells the flush's outcome, 0 or 1, where
  // the live agent above ends with 1 even after a good flush.
  offline_file = "frames.pcap";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    daemon_final_flush = c.flush;
    stop(0);
    EXPECT_EQ(exit_status_, c.status);
    EXPECT_EQ(get(path_), "4242\n");
  }
}

// Status 42 means that on_capture didn't stop the loop, so the child came back from its function.
// The other statuses come from daemon_stop, given the stop code the event left in main_loop.
TEST_F(Stop, WhatTheCaptureReportsDecidesWhetherTheRunGoesOn) {
  struct {
    const char* name;
    capture_event what;
    int status;
  } cases[] = {
      {"ready", capture_event::ready, 42},  // goes on
      {"file read to its end", capture_event::file_ended, 0},
      {"no device", capture_event::no_device, 0},
      {"file not read to its end", capture_event::read_failed, 1},
      {"file not opened", capture_event::open_failed, 1},
  };
  offline_file = "frames.pcap";
  daemon_final_flush = flush_ok;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each child starts from this value. What on_capture changes stays in the child's own memory
    // and can't reach the next case.
    capture_file_complete = true;
    // The stop that the report asks for runs once the loop has returned.
    in_child([this, &c] {
      on_capture(c.what);
      if (main_loop().stopped()) exit(daemon_stop(core, main_loop().stop_code()));
    });
    EXPECT_EQ(exit_status_, c.status);
  }
  capture_file_complete = true;
}

// Neither a claim nor an offline file comes before this stop, so it ends with 1 like a live agent
// but has no right to the file it finds.
TEST_F(Stop, PidFileOfAStopBeforeRegistrationIsLeftAlone) {
  put("4242\n");  // another instance's; this process never wrote it
  daemon_final_flush = flush_ok;
  stop(0);
  EXPECT_EQ(exit_status_, 1);
  EXPECT_EQ(get(path_), "4242\n");
}

}  // namespace
