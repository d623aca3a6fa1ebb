/*
 * Checks the two-pipe handshake between a parent and its forked children, the reaping of those
 * children and the files they leave. The first two fixtures script a fake system through fake,
 * call into core and compare the recorded calls, log lines and flush flags. The last fixture turns
 * to real processes: it fills a table, starts a child between TELL_WAIT_INIT and TELL_WAIT_EXIT,
 * lets child_finished clear the flag and then reads the dump, markers and log in a temporary
 * directory. Hooks such as sys_log_hook, marker_dir and proc are global, so the fixture sets them
 * anew before a test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/records/dump_file.h"
#include "common/sys/event_loop.h"
#include "core_fixture.h"
#include "tests/support/temp_path.h"

using namespace core_test;

namespace {

// Cases in this fixture make the handshake calls from one process, playing parent or child by the
// calls they choose.
class Handshake : public CoreTest {
 protected:
  // The fake ends of a case are forgotten, not closed, before the next.
  void forget_pipe_ends() {
    for (unique_fd* fd : {&core.children.pfd1[0], &core.children.pfd1[1], &core.children.pfd2[0], &core.children.pfd2[1]})
      fd->release();
  }
};

// No read is scripted here, so the test counts on the fake's own answer passing for the child's
// 'c'; a wrong byte would leave a line in lines.
TEST_F(Handshake, ParentClosesTheEndsItDoesNotUseBeforeItWaits) {
  TELL_WAIT_INIT(core.children);
  // pfd1 carries the parent's 'p' to the child (read end 500, write end 501), pfd2 the child's 'c'
  // back (502 and 503). The numbers in the expected calls rest on this.
  ASSERT_EQ(core.children.pfd1[0].get(), 500);
  ASSERT_EQ(core.children.pfd2[0].get(), 502);
  TELL_CHILD(core.children);
  WAIT_CHILD(core.children);
  TELL_WAIT_EXIT(core.children);
  std::vector<std::string> want = {
      "pipe 500 501", "pipe 502 503",
      "write 501 p",
      "close 500", "close 503",  // the child's ends: its death gives end of file
      "read 502",
      "close 501", "close 502",
  };
  EXPECT_EQ(fake.calls, want);
  EXPECT_TRUE(lines.empty());
  // An end still held after the exit could be closed a second time, when its number may already
  // belong to another file.
  for (const unique_fd* fd : {&core.children.pfd1[0], &core.children.pfd1[1], &core.children.pfd2[0], &core.children.pfd2[1]})
    EXPECT_FALSE(fd->valid());
}

// Mirror image of the parent's case: the child writes to 503 and drops 501 and 502 before it reads
// 500. Were its own copy of 501 left open, the parent's death would not give it an end of file.
TEST_F(Handshake, ChildSideClosesTheParentsEnds) {
  TELL_WAIT_INIT(core.children);
  TELL_PARENT(core.children);
  // A scripted read is the return value, the byte delivered and errno: here one byte, 'p', without
  // error.
  fake.reads = {{1, 'p', 0}};
  WAIT_PARENT(core.children);
  std::vector<std::string> want = {"pipe 500 501", "pipe 502 503", "write 503 c",
                                   "close 501",    "close 502",    "read 500"};
  EXPECT_EQ(fake.calls, want);
  EXPECT_TRUE(lines.empty());
}

// The handshake calls return nothing, so a failure shows in the log lines alone: once through the
// system log, once in the debug log.
TEST_F(Handshake, FailuresAreLoggedTwiceAndOtherwiseIgnored) {
  // Taken from strerror at run time, so the expected texts follow the C library in use.
  const std::string emfile = std::strerror(EMFILE);
  const std::string epipe = std::strerror(EPIPE);
  const std::string eio = std::strerror(EIO);
  const std::string ebadf = std::strerror(EBADF);
  // setup arranges one failure in the fake and run makes the one call under test; the lambdas
  // capture nothing, so they convert to these plain function pointers.
  struct step {
    const char* name;
    void (*setup)(fake_system&);
    void (*run)(child_set&);
    std::vector<std::string> sys;  // LOG_ERR lines; debug lines are the same at ERROR with "\n"
  };
  // A read that brings no byte logs two lines, the read error and then the incorrect data; a wrong
  // byte logs the second alone. At end of file errno is 0, hence strerror(0). EINTR logs nothing,
  // as the read is tried again and then gets its 'c'. For WAIT_PARENT a 'c' is the wrong byte,
  // since it waits for 'p'.
  std::vector<step> cases = {
      {"first pipe", [](fake_system& f) { f.pipe_fail_at = 0; }, [](child_set& c) { TELL_WAIT_INIT(c); },
       {"pipe error: " + emfile}},
      {"second pipe", [](fake_system& f) { f.pipe_fail_at = 1; }, [](child_set& c) { TELL_WAIT_INIT(c); },
       {"pipe error: " + emfile}},
      {"TELL_CHILD write", [](fake_system& f) { f.write_fails = true; }, [](child_set& c) { TELL_CHILD(c); },
       {"write error: " + epipe}},
      {"TELL_PARENT write", [](fake_system& f) { f.write_fails = true; }, [](child_set& c) { TELL_PARENT(c); },
       {"write error: " + epipe}},
      {"WAIT_CHILD end of file", [](fake_system& f) { f.reads = {{0, 0, 0}}; }, [](child_set& c) { WAIT_CHILD(c); },
       {std::string("read error: ") + std::strerror(0), "WAIT_CHILD: incorrect data"}},
      {"WAIT_CHILD read error", [](fake_system& f) { f.reads = {{-1, 0, EIO}}; }, [](child_set& c) { WAIT_CHILD(c); },
       {"read error: " + eio, "WAIT_CHILD: incorrect data"}},
      {"WAIT_CHILD wrong byte", [](fake_system& f) { f.reads = {{1, 'x', 0}}; }, [](child_set& c) { WAIT_CHILD(c); },
       {"WAIT_CHILD: incorrect data"}},
      {"WAIT_CHILD interrupted", [](fake_system& f) { f.reads = {{-1, 0, EINTR}, {1, 'c', 0}}; },
       [](child_set& c) { WAIT_CHILD(c); }, {}},
      {"WAIT_PARENT end of file", [](fake_system& f) { f.reads = {{0, 0, 0}}; }, [](child_set& c) { WAIT_PARENT(c); },
       {std::string("read error: ") + std::strerror(0), "WAIT_PARENT: incorrect data"}},
      {"WAIT_PARENT wrong byte", [](fake_system& f) { f.reads = {{1, 'c', 0}}; }, [](child_set& c) { WAIT_PARENT(c); },
       {"WAIT_PARENT: incorrect data"}},
      {"close", [](fake_system& f) { f.close_fail_fd = 502; }, [](child_set& c) { TELL_WAIT_EXIT(c); },
       {"pipe close error: " + ebadf}},
  };
  for (const step& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake drops the failure the case before had set, which would otherwise strike the
    // TELL_WAIT_INIT below.
    fake = fake_system{};
    forget_logs();
    forget_pipe_ends();
    // The two pipe cases make their pipes under test. The others need working pipes first, so
    // setup follows this block and its failure meets the tested call.
    if (std::string(c.name) != "first pipe" && std::string(c.name) != "second pipe") {
      TELL_WAIT_INIT(core.children);
      fake.calls.clear();
    }
    c.setup(fake);
    c.run(core.children);
    std::vector<std::string> sys, dbg;
    for (const log_line& l : lines) {
      EXPECT_EQ(l.priority, LOG_ERR);
      sys.push_back(l.text);
    }
    // The debug text is derived from the system log text: "write error: X" becomes "[ERROR] write
    // error: X" with a newline at its end.
    for (const std::string& want : c.sys) dbg.push_back("[ERROR] " + want + "\n");
    EXPECT_EQ(sys, c.sys);
    EXPECT_EQ(debug_lines(), dbg);
    // Comes after the comparisons, so lines it logs itself, as with the failing close of 502, are
    // dropped by the next round's forget_logs.
    TELL_WAIT_EXIT(core.children);
  }
}

// The failed attempt counts as one in pipes_made, so 1 means that no second pipe was asked for.
// Neither pair may hold a descriptor afterwards.
TEST_F(Handshake, FailedFirstPipeIsNotFollowedByTheSecond) {
  fake.pipe_fail_at = 0;
  TELL_WAIT_INIT(core.children);
  EXPECT_EQ(fake.pipes_made, 1);
  EXPECT_FALSE(core.children.pfd1[0].valid());
  EXPECT_FALSE(core.children.pfd2[0].valid());
}

// Cases here start with a writer, pid 300, and a dump child, pid 301, on record; fake.waits then
// decides what waitpid reports of them.
class Reaping : public CoreTest {
 protected:
  // The base goes first, because start_both needs the core it prepares.
  void SetUp() override {
    CoreTest::SetUp();
    start_both();
  }
  // A writer and a dump child at work, as a flush leaves them.
  void start_both() {
    core.children.started(child_kind::writer, 300);
    core.children.started(child_kind::dump, 301);
  }
};

// Drives child_finished through the ways a child can end and compares the flags, the system log
// and the debug lines for each.
TEST_F(Reaping, EveryBranch) {
  // Values of core.flush after the reap, starting from 1, 1 and 0. {0, 1, 3} thus means that the
  // writer was reaped, the dump goes on and the error delay has begun.
  struct expect {
    int writing, dumping, err_delay;
  };
  // A wait is the pid returned, the status and errno. The delay starts when the writer exits with
  // a status other than 0, be it 1 or 255; a writer ended by a signal or a failed dump clears its
  // flag and leaves err_delay at 0. A wait error clears neither flag.
  struct {
    const char* name;
    std::vector<waitpid_result> waits;
    expect after;
    std::vector<std::string> sys;    // LOG_ERR lines
    std::vector<std::string> flags;  // debug lines of the flag changes
  } cases[] = {
      {"writer done", {{300, exited(0), 0}}, {0, 1, 0}, {}, {"[STATE]   set writing to 0\n"}},
      {"dump done", {{301, exited(0), 0}}, {1, 0, 0}, {}, {"[STATE]   set dumping to 0\n"}},
      {"writer failed", {{300, exited(1), 0}}, {0, 1, 3},
       {"child 300 exited with error status 1.\n"}, {"[STATE]   set writing to 0, setting err_delay\n"}},
      {"writer without database", {{300, exited(255), 0}}, {0, 1, 3},
       {"child 300 exited with error status 255.\n"}, {"[STATE]   set writing to 0, setting err_delay\n"}},
      {"dump failed", {{301, exited(1), 0}}, {1, 0, 0},
       {"child 301 exited with error status 1.\n"}, {"[STATE]   set dumping to 0, ignored error condition\n"}},
      {"writer killed", {{300, killed(SIGKILL), 0}}, {0, 1, 0},
       {"Huh? Child 300 terminated or stopped by signal 9 (SIGKILL)\n"},
       {"[STATE]   set writing to 0, ignored return code\n"}},
      {"dump killed", {{301, killed(SIGTERM), 0}}, {1, 0, 0},
       {"Huh? Child 301 terminated or stopped by signal 15 (SIGTERM)\n",
        "dump child 301 killed by signal 15; its records stay in the table\n"},
       {"[STATE]   set dumping to 0, ignored return code\n"}},
      {"wait error", {{-1, 0, EINTR}}, {1, 1, 0},
       {"Huh? Child (-1) returned, but not the one we expected (300, 301)!\n"}, {}},
      {"both at once", {{301, exited(0), 0}, {300, exited(0), 0}}, {0, 0, 0}, {},
       {"[STATE]   set dumping to 0\n", "[STATE]   set writing to 0\n"}},
      {"children still at work", {{0, 0, 0}, {0, 0, 0}}, {1, 1, 0}, {}, {}},
      {"one still at work", {{301, exited(0), 0}}, {1, 0, 0}, {}, {"[STATE]   set dumping to 0\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have cleared the flags or begun the delay, so all three are put back.
    core.flush.writing = 1;
    core.flush.dumping = 1;
    core.flush.err_delay = 0;
    fake.waits.assign(c.waits.begin(), c.waits.end());
    // Children reaped in the case before must be on record again, or their pids would not be
    // recognised.
    start_both();
    // Follows start_both so that the lines compared come from child_finished.
    forget_logs();
    child_finished(core, SIGCHLD);
    EXPECT_EQ(core.flush.writing, c.after.writing);
    EXPECT_EQ(core.flush.dumping, c.after.dumping);
    EXPECT_EQ(core.flush.err_delay, c.after.err_delay);
    std::vector<std::string> sys;
    for (const log_line& l : lines) {
      EXPECT_EQ(l.priority, LOG_ERR);
      sys.push_back(l.text);
    }
    EXPECT_EQ(sys, c.sys);
    std::vector<std::string> flags;
    // Keeps the lines that report a flag change; the waitpid lines and the opening and closing
    // lines do not contain " set ".
    for (const std::string& l : debug_lines())
      if (l.find(" set ") != std::string::npos) flags.push_back(l);
    EXPECT_EQ(flags, c.flags);
    std::vector<std::string> d = debug_lines();
    // An assertion that stops the test, since front() and back() of an empty vector are undefined.
    ASSERT_FALSE(d.empty());
    // 17 is SIGCHLD as Linux numbers it on common machines; the text holds the number itself, not
    // the constant.
    EXPECT_EQ(d.front(), "[STATE] -> got signal 17, handling\n");
    EXPECT_EQ(d.back(), "[STATE] <- got signal 17, done handling\n");
  }
}

// Fixes the order of the lines around one reaped child. The loop asks once more after the child
// and gets -1 with errno 10, ECHILD on Linux, which ends it without an error line.
TEST_F(Reaping, DebugLinesOfOneReapedChild) {
  // Drops the two children of SetUp, so that the writer is the sole one on record.
  core.children = child_set{};
  core.children.started(child_kind::writer, 300);
  core.flush.writing = 1;
  fake.waits = {{300, exited(0), 0}};
  child_finished(core, SIGCHLD);
  std::vector<std::string> want = {
      "[STATE] -> got signal 17, handling\n",
      "[SIG  ]   waitpid returned 300, status = 0, errno = 0\n",
      "[STATE]   set writing to 0\n",
      "[STATE]   child 300 signaled return\n",
      "[SIG  ]   waitpid returned -1, status = 0, errno = 10\n",
      "[STATE] <- got signal 17, done handling\n",
  };
  EXPECT_EQ(debug_lines(), want);
}

// An interrupted wait is logged but does not end the loop: the second scripted wait still reaps
// 300 and clears writing, while dumping stays 1.
TEST_F(Reaping, WaitErrorsChangeNoFlag) {
  core.flush.writing = 1;
  core.flush.dumping = 1;
  fake.waits = {{-1, 0, EINTR}, {300, exited(0), 0}};
  child_finished(core, SIGCHLD);
  EXPECT_TRUE(has_debug("[STATE]   unexpected child -1 signaled return (writepid = 300, dumppid = 301\n"));
  EXPECT_TRUE(has_debug(std::string("[SIG  ] waitpid: signaled error: ") + std::strerror(EINTR) + "\n"));
  EXPECT_TRUE(has_sys(LOG_ERR, "Huh? Child (-1) returned, but not the one we expected (300, 301)!\n"));
  EXPECT_EQ(core.flush.writing, 0) << "the loop went on after the error";
  EXPECT_EQ(core.flush.dumping, 1);
}

std::vector<reaped_child> reported;
// Copies what it is told of, as the reference is good for the call alone as far as this listener
// knows.
struct keep_reported final : child_listener {
  void ended(const reaped_child& child) override { reported.push_back(child); }
};

// reap_children gets the child set and a listener but not the core, so clearing the flags is left
// to its caller. The waits name 300 first, yet the dump child 301 is expected first in the report.
TEST_F(Reaping, ReportsEachChildOfOursAndLeavesTheFlushAlone) {
  core.flush.writing = 1;
  core.flush.dumping = 1;
  reported.clear();
  fake.waits = {{300, exited(2), 0}, {301, killed(SIGKILL), 0}};
  keep_reported keep;
  reap_children(core.children, SIGCHLD, keep);
  // Stops here on a wrong count, before the elements are indexed.
  ASSERT_EQ(reported.size(), 2u);
  // The dump child, the older of the two, first.
  EXPECT_EQ(reported[0].pid, 301);
  EXPECT_EQ(reported[0].kind, child_kind::dump);
  EXPECT_TRUE(reported[0].by_signal());
  EXPECT_EQ(reported[0].status, killed(SIGKILL));
  EXPECT_EQ(reported[1].pid, 300);
  EXPECT_EQ(reported[1].kind, child_kind::writer);
  EXPECT_FALSE(reported[1].by_signal());
  EXPECT_EQ(reported[1].exit_code(), 2);
  EXPECT_EQ(core.flush.writing, 1);
  EXPECT_EQ(core.flush.dumping, 1);
}

// Of 100 errors in a row more than 90 must be left, so one call may use up 9 at most before it
// gives in.
TEST_F(Reaping, PersistentWaitErrorDoesNotHoldTheLoop) {
  for (int i = 0; i < 100; ++i) fake.waits.push_back({-1, 0, EINVAL});
  child_finished(core, SIGCHLD);
  EXPECT_GT(fake.waits.size(), 90u);
}

// The path is the marker directory, the agent's name, the kind and the pid, joined by dots after
// the slash. The directory is expected to be /tmp, which is why RealChildren puts that value back.
TEST(MarkerPath, NamedAfterAgentKindAndPid) {
  char path[128];
  use_agent_profile(debug_log_agent);
  marker_path(path, sizeof path, "write", 42);
  EXPECT_STREQ(path, "/tmp/tolleth.write.42");
  marker_path(path, sizeof path, "dump", 7);
  EXPECT_STREQ(path, "/tmp/tolleth.dump.7");
}

// Real processes: the child's log lines go to a file the parent reads.
int child_log_fd = -1;
// Stands in for the system log. A forked child inherits the hook and the descriptor, so its lines
// reach the parent through the file, where memory would not be shared. A line begins with the
// priority as a number: "3 " is LOG_ERR. A failed write ends the calling process with 99, a status
// apart from the others used here.
void child_log(int priority, const char* text) {
  std::string line = std::to_string(priority) + " " + text;
  if (write(child_log_fd, line.data(), line.size()) < 0) _exit(99);
}

// Runs forked children against a temporary directory that holds their log, dump and markers, and
// removes it after the test.
class RealChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
    std::string tmpl_text = test_support::temp_template("tollmark-children.XXXXXX");
    char* tmpl = tmpl_text.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The hook keeps a bare pointer, so it gets a copy of its own that TearDown frees.
    marker_dir() = strdup(dir.c_str());
    // With O_APPEND, lines from parent and child go to the end of the file and do not overwrite
    // one another.
    child_log_fd = open((dir + "/syslog").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(child_log_fd, 0);
    sys_log_hook() = child_log;
    configuration = std::make_unique<config>();
    configuration->dumpname = dir + "/dump";
    configuration->filename = dir + "/log";
    configuration->writemode = "file";
    // Address and mask are in network byte order as a little-endian machine holds them: the bytes
    // of 0x0000000a in memory are 0a 00 00 00.
    configuration->segment.push_back({0x0000000a, 0x000000ff});  // 10.0.0.0/8
    // The core was built while configuration was still null, so it is told of the record once that
    // is filled in.
    core.follow_config();
    use_agent_profile(debug_log_agent);
    proc() = real_proc_ops();
    table.reset();
  }
  void TearDown() override {
    test_support::free_tables(core);
    // The hook goes before its descriptor is closed, so that no later line is written to a closed
    // or reused number.
    sys_log_hook() = nullptr;
    close(child_log_fd);
    // Frees the copy from SetUp first, then points the hook back at a literal.
    free(const_cast<char*>(marker_dir()));
    marker_dir() = "/tmp";
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }

  // Starts a child the way the flush does, then reaps it (bounded).
  void start_and_reap(void (*start)(accounting_core&), int* flag) {
    *flag = 1;
    // The pipes must exist before start forks, so that both sides hold them. The child then waits
    // for TELL_CHILD, and WAIT_CHILD returns on its answer.
    TELL_WAIT_INIT(core.children);
    start(core);
    TELL_CHILD(core.children);
    WAIT_CHILD(core.children);
    TELL_WAIT_EXIT(core.children);
    // Reaps before it waits, as the child may be gone already, and waits only while the flag is
    // still up. The count keeps a child that hangs from holding the test for good.
    for (int i = 0; i < 100 && *flag; ++i) {
      child_finished(core, SIGCHLD);
      if (*flag) proc().wait_for_child(100);
    }
    // Fails the test but returns from this helper alone; the caller's remaining checks still run.
    ASSERT_EQ(*flag, 0) << "child reaped";
  }

  // A file that cannot be opened reads as an empty string, so a search for expected text then
  // fails.
  std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Lists the marker names left in the directory, whatever their kind or pid.
  std::vector<std::string> markers() {
    std::vector<std::string> out;
    std::string cmd = "ls '" + dir + "' | grep '^tolleth\\.'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out.push_back(buf);
    if (p) pclose(p);
    return out;
  }

  std::string dir;
  // The record in force, the table and the core over them.
  config_ptr configuration;
  record_table table;
  // Declared after table and configuration because members are built in that order and this one is
  // built from both.
  accounting_core core{table, configuration};
};

ipdata* add(record_table& table, uint32_t src, uint32_t dst, uint32_t bytes) {
  ipdata* r = new (table.pool) ipdata;
  r->src = src;
  r->dst = dst;
  r->proto = 6;
  r->bytes = bytes;
  r->count = 1;
  r->set_device_name("eth0");
  r->from = r->when = 1700000000;
  unsigned i = bucket_index(src, dst);
  r->next = table.plist[i];
  table.plist[i] = r;
  ++table.plistsize;
  return r;
}

TEST_F(RealChildren, DumpChildWritesTheTableAndLeavesNoMarker) {
  add(table, 0x0100000a, 0x08080808, 1500);
  start_and_reap(dump_curr_list, &core.flush.dumping);
  std::string dump = read_file(dir + "/dump");
  EXPECT_NE(dump.find("\t10.0.0.1\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\t1500\t"), std::string::npos) << dump;
  EXPECT_TRUE(markers().empty());
  // The pid is kept after the reap; the flag, not the pid, tells whether a dump is running.
  EXPECT_NE(core.children.dumppid, 0);
  EXPECT_EQ(core.flush.dumping, 0);
}

// The records a flush handed to its writer are in the dump for a reader that
// adds it to the database's rows; a text log has no such reader.
TEST_F(RealChildren, DumpShowsTheWritersRecordsOnlyBesideADatabase) {
  struct output_case {
    const char* writemode;
    bool pending_shown;
  };
  for (const output_case& c : {output_case{"file", false}, output_case{"database", true}}) {
    SCOPED_TRACE(c.writemode);
    configuration->writemode = c.writemode;
    add(table, 0x0100000a, 0x08080808, 1500);
    ipdata* handed = add(table, 0x0200000a, 0x08080808, 2500);
    // The second record as the split leaves it: in olist, for the writer.
    const unsigned i = bucket_index(handed->src, handed->dst);
    // add put this record at the head, so its next is what the bucket held before. This keeps the
    // first record in plist even if both fall into one bucket.
    table.plist[i] = handed->next;
    handed->next = nullptr;
    table.olist[i] = handed;
    // add had counted both records in plist, 2 and 0; after the move each list holds one.
    table.plistsize = table.olistsize = 1;
    start_and_reap(dump_curr_list, &core.flush.dumping);
    const std::string dump = read_file(dir + "/dump");
    EXPECT_NE(dump.find("\t10.0.0.1\t"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("#pending") != std::string::npos, c.pending_shown) << dump;
    EXPECT_EQ(dump.find("\t10.0.0.2\t") != std::string::npos, c.pending_shown) << dump;
    // Empties both lists, so the second case does not meet the records of the first.
    test_support::free_tables(core);
    table.reset();
  }
}

// The first round removes an existing dump; the second finds none, and that must not be logged as
// an error.
TEST_F(RealChildren, EmptyTableRemovesTheDumpFile) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "dump file there" : "no dump file");
    if (existed) std::ofstream(dir + "/dump") << "old\n";
    start_and_reap(dump_curr_list, &core.flush.dumping);
    EXPECT_NE(access((dir + "/dump").c_str(), F_OK), 0);
    std::string log = read_file(dir + "/syslog");
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
  }
}

TEST_F(RealChildren, UnopenableDumpFileIsStatusOneWithoutErrorDelay) {
  // A record is needed, since an empty table would have the child remove the dump instead of
  // opening its temporary.
  add(table, 0x0100000a, 0x08080808, 1);
  configuration->dumpname = dir + "/missing/dump";
  // With a maximum of 3 and a delay of 0, a delay begun by mistake would show.
  core.flush.max_err_delay = 3;
  core.flush.err_delay = 0;
  start_and_reap(dump_curr_list, &core.flush.dumping);
  EXPECT_EQ(core.flush.err_delay, 0);
  std::string log = read_file(dir + "/syslog");
  // The dump is written to its temporary first: the message names the file that failed.
  EXPECT_NE(log.find("3 error opening dumpfile " + dir + "/missing/dump.tmp: No such file or directory\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(markers().empty());
}

TEST_F(RealChildren, WriterThatCannotOpenItsLogStartsTheErrorDelay) {
  add(table, 0x0100000a, 0x08080808, 1);
  configuration->filename = dir + "/missing/log";
  configuration->dumpname = dir + "/dump";
  table.olistsize = 1;
  // The writer takes its records from olist while add fills plist, so the buckets are exchanged
  // before the start and back once the child is reaped.
  for (int i = 0; i < TABLE_BUCKETS; ++i) std::swap(table.plist[i], table.olist[i]);
  core.flush.max_err_delay = 3;
  core.flush.err_delay = 0;
  start_and_reap(write_list, &core.flush.writing);
  for (int i = 0; i < TABLE_BUCKETS; ++i) std::swap(table.plist[i], table.olist[i]);
  EXPECT_EQ(core.flush.err_delay, 3);
  EXPECT_EQ(core.flush.last_writer_status, 1);
  EXPECT_TRUE(markers().empty());
}

TEST_F(RealChildren, MarkerIsCreatedWithoutFollowingALink) {
  // The child plants the link at its own marker name first, as another
  // user could have done at that pid.
  const std::string target = dir + "/target";
  // Forked directly, without the handshake, so that the child can plant the link before its work
  // begins.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char path[256];
    // getpid() here equals the pid fork gives the parent, so both sides arrive at the same marker
    // name.
    marker_path(path, sizeof path, "dump", getpid());
    // A status of its own tells a link that could not be made from a failure in the child's work.
    if (symlink(target.c_str(), path) != 0) _exit(98);
    dump_child_work(core);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child went on";
  // access follows the link, so it fails as long as the target does not exist; lstat below looks
  // at the link itself.
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing was created through the link";
  struct stat st;
  std::string link = dir + "/tolleth.dump." + std::to_string(pid);
  ASSERT_EQ(lstat(link.c_str(), &st), 0) << "a marker it did not make is not removed";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Nor by the reap: only a marker the child could have made goes.
  remove_marker_left(child_kind::dump, pid);
  ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the reap leaves a planted link";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The same pid under the other kind: a regular file, but one with contents, which a marker does
  // not have.
  std::ofstream(dir + "/tolleth.write." + std::to_string(pid)) << "not a marker";
  remove_marker_left(child_kind::writer, pid);
  EXPECT_EQ(read_file(dir + "/tolleth.write." + std::to_string(pid)), "not a marker") << "nor a file with contents";
  std::string log = read_file(dir + "/syslog");
  EXPECT_NE(log.find("3 can't create marker file " + link + ": "), std::string::npos) << log;
}

TEST_F(RealChildren, ChildAtWorkEndsOnAStopSignalTheParentBlocks) {
  // A dump's temporary that is a FIFO holds the child in its open, marker made.
  add(table, 0x0100000a, 0x08080808, 1);
  configuration->dumpname = dir + "/fifo";
  // Opening a FIFO for writing blocks until a reader comes, and none does here.
  ASSERT_EQ(mkfifo(dump_temporary_path(configuration->dumpname).c_str(), 0600), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // Blocked before the fork because a child inherits the mask. Unless the child unblocks SIGTERM
  // for itself, the kill below would stay pending and the dump would never end.
  sigprocmask(SIG_BLOCK, &block, &old);
  core.flush.dumping = 1;
  TELL_WAIT_INIT(core.children);
  dump_curr_list(core);
  TELL_CHILD(core.children);
  WAIT_CHILD(core.children);
  TELL_WAIT_EXIT(core.children);
  sigprocmask(SIG_SETMASK, &old, nullptr);

  const std::string marker = dir + "/tolleth.dump." + std::to_string(core.children.dumppid);
  struct stat st;
  bool seen = false;
  // The handshake does not tell when the marker is made, so it is looked for up to 200 times, 10
  // ms apart, about two seconds in all.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = stat(marker.c_str(), &st) == 0;
    if (!seen) usleep(10000);
  }
  ASSERT_TRUE(seen) << marker;
  // Owner may read, nobody may write: the form in which the child creates its marker.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Sent once the marker exists, so that the reap has something to clean up.
  ASSERT_EQ(kill(core.children.dumppid, SIGTERM), 0);
  for (int i = 0; i < 100 && core.flush.dumping; ++i) {
    proc().wait_for_child(100);
    child_finished(core, SIGCHLD);
  }
  EXPECT_EQ(core.flush.dumping, 0);
  EXPECT_NE(lstat(marker.c_str(), &st), 0) << "the reap removes the marker a child ended by a signal left";
  EXPECT_TRUE(markers().empty());
}

}  // namespace
