// What the flush and children tests share: the system calls under the seam
// replaced by a script, and both logs captured as the operator reads them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/agent_profile.h"
#include "common/flush/children.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/flush/accounting_core.h"
#include "common/flush/flush.h"
#include "common/flush/writer_handover.h"
#include "common/writer/journal.h"
#include "common/sys/proc_seam.h"
#include "common/writer/spool.h"
#include "common/table/traffic_table.h"
#include "tests/support/sys_log_capture.h"
#include "tests/support/tables.h"
#include "tests/support/temp_path.h"

namespace core_test {

using test_support::log_line;

// An agent that keeps every line of the core as the core writes it, under
// the capture agent's names.
inline const agent_profile debug_log_agent = {
    .name = "tolleth",
    .writer_identity = "tolleth (writing)",
    .dump_identity = "tolleth (dump)",
};

struct waitpid_result {
  pid_t pid;
  int status;
  int error;
};

struct read_result {
  ssize_t ret;   // 1: byte delivered
  char byte;
  int error;
};

// The scripted system. Every call appends to calls, so tests can check
// the order of closes and reads.
struct fake_system {
  std::vector<std::string> calls;
  pid_t next_pid = 1001;
  int fork_failures = 0;        // forks that fail (EAGAIN) before one succeeds
  // A writer child journals its batch as soon as it runs; false: forked
  // writers die before they do.
  bool writers_journal = true;
  int next_fd = 500;
  int pipe_fail_at = -1;        // 0-based pipe call that fails with EMFILE
  int pipes_made = 0;
  int close_fail_fd = -1;       // close of this descriptor fails with EBADF
  bool write_fails = false;
  std::deque<read_result> reads; // when empty, every read delivers "c"
  std::deque<waitpid_result> waits;  // when empty: -1 / ECHILD
  time_t system_time = 1000000;
  int alarms = 0;
  int sleeps = 0;
  int child_waits = 0;
  // The batch of the core under test, which a forked writer journals.
  const writer_handover* handover = nullptr;
};

inline fake_system* sys_fake = nullptr;

inline pid_t fake_fork() {
  if (sys_fake->fork_failures > 0) {
    --sys_fake->fork_failures;
    errno = EAGAIN;
    return -1;
  }
  sys_fake->calls.push_back("fork");
  if (sys_fake->writers_journal)
    if (writer_journal* journal = sys_fake->handover != nullptr ? handover_journal(*sys_fake->handover) : nullptr;
        journal != nullptr && journal->unfinished())
      (void)journal->commit({});
  return sys_fake->next_pid++;
}
// waitpid for one child: the first result scripted for pid, or the front
// one when it is for no child in particular (0: still at work, -1: an
// error); none scripted for pid: still at work while others are, else
// "no such child".
inline pid_t fake_waitpid(pid_t pid, int* status, int) {
  std::deque<waitpid_result>& waits = sys_fake->waits;
  if (waits.empty()) {
    errno = ECHILD;
    return -1;
  }
  auto answer = waits.begin();
  if (answer->pid > 0) {
    while (answer != waits.end() && answer->pid != pid) ++answer;
    if (answer == waits.end()) return 0;
  }
  waitpid_result r = *answer;
  waits.erase(answer);
  *status = r.status;
  errno = r.error;
  return r.pid;
}
inline int fake_pipe(int fds[2]) {
  if (sys_fake->pipes_made++ == sys_fake->pipe_fail_at) {
    errno = EMFILE;
    return -1;
  }
  fds[0] = sys_fake->next_fd++;
  fds[1] = sys_fake->next_fd++;
  sys_fake->calls.push_back("pipe " + std::to_string(fds[0]) + " " + std::to_string(fds[1]));
  return 0;
}
inline int fake_close(int fd) {
  sys_fake->calls.push_back("close " + std::to_string(fd));
  if (fd == sys_fake->close_fail_fd) {
    errno = EBADF;
    return -1;
  }
  return 0;
}
inline ssize_t fake_read(int fd, void* buf, size_t) {
  sys_fake->calls.push_back("read " + std::to_string(fd));
  read_result r{1, 'c', 0};
  if (!sys_fake->reads.empty()) {
    r = sys_fake->reads.front();
    sys_fake->reads.pop_front();
  }
  if (r.ret == 1) *static_cast<char*>(buf) = r.byte;
  errno = r.error;
  return r.ret;
}
inline ssize_t fake_write(int fd, const void* buf, size_t) {
  sys_fake->calls.push_back("write " + std::to_string(fd) + " " +
                            std::string(1, *static_cast<const char*>(buf)));
  if (sys_fake->write_fails) {
    errno = EPIPE;
    return -1;
  }
  return 1;
}
inline unsigned fake_sleep(unsigned) {
  ++sys_fake->sleeps;
  return 0;
}
inline unsigned fake_alarm(unsigned) {
  ++sys_fake->alarms;
  return 0;
}
inline time_t fake_time() { return sys_fake->system_time; }
inline void fake_wait_for_child(int) { ++sys_fake->child_waits; }
// The killed child is the next one waitpid reports.
inline int fake_kill(pid_t pid, int sig) {
  sys_fake->calls.push_back("kill " + std::to_string(pid) + " " + std::to_string(sig));
  sys_fake->waits.push_front({pid, sig & 0x7f, 0});
  return 0;
}

// Status words as waitpid gives them.
inline int exited(int code) { return (code & 0xff) << 8; }
inline int killed(int sig) { return sig & 0x7f; }

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_fake = &fake;
    saved_proc = proc();
    proc() = {fake_fork,  fake_waitpid, fake_pipe,  fake_close, fake_read,
            fake_write, fake_sleep,   fake_alarm, fake_time,  fake_wait_for_child, fake_kill};
    saved_level = debug_level();
    debug_level() = ~0;
    saved_dbg = dbg_file().lend(std::tmpfile());
    configuration = std::make_unique<config>();
    // A stop that cannot write spools next to the dump file: keep that in a
    // directory of the test's own, never in the working directory.
    std::string dir_template_text = test_support::temp_template("tollmark-core-test.XXXXXX");
    char* dir_template = dir_template_text.data();
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    work_dir = dir_template;
    configuration->dumpname = work_dir + "/dump";
    configuration->filename = work_dir + "/traffic.log";
    configuration->flush = 10;
    configuration->fdelay = 5;
    configuration->err_delay = 3;
    core.follow_config();
    use_agent_profile(debug_log_agent);
    fake.handover = &core.handover;
    core_start(core);
    fake.alarms = 0;
  }

  void TearDown() override {
    // The ends the fake handed out are no descriptors of this process.
    for (unique_fd* fd : {&core.children.pfd1[0], &core.children.pfd1[1], &core.children.pfd2[0], &core.children.pfd2[1]})
      fd->release();
    test_support::free_tables(core);
    proc() = saved_proc;
    sys_fake = nullptr;
    debug_level() = saved_level;
    if (dbg_file().get() != nullptr) std::fclose(dbg_file().get());
    dbg_file().lend(saved_dbg);
    use_agent_profile(debug_log_agent);
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
  }

  // Records of the spool that a stop left next to the dump file.
  size_t spooled_records() const {
    std::vector<spooled_record> loaded;
    if (!spool_load(spool_path(work_dir + "/dump"), loaded)) return 0;
    return loaded.size();
  }

  std::string work_dir;
  // The configuration record in force, the core's table under test, and
  // the core over them. A test that changes the record calls
  // core.follow_config() for the table, as a reread does.
  config_ptr configuration;
  record_table table;
  accounting_core core{table, configuration};

  // A record in front of its bucket of plist, as register_packet puts it.
  ipdata* add_record(uint32_t src, uint32_t dst, time_t when) {
    ipdata* r = new (table.pool) ipdata;
    r->src = src;
    r->dst = dst;
    r->set_device_name("eth0");
    r->from = r->when = when;
    unsigned i = bucket_index(src, dst);
    r->next = table.plist[i];
    table.plist[i] = r;
    ++table.plistsize;
    return r;
  }

  // Debug lines without their time stamp: "[STATE] write_log called\n".
  std::vector<std::string> debug_lines() const {
    std::vector<std::string> out;
    std::fflush(dbg_file().get());
    std::rewind(dbg_file().get());
    char buf[4096];
    std::string pending;
    while (std::fgets(buf, sizeof buf, dbg_file().get()) != nullptr) {
      pending += buf;
      if (pending.back() != '\n') continue;
      size_t bracket = pending.find('[');
      out.push_back(bracket == std::string::npos ? pending : pending.substr(bracket));
      pending.clear();
    }
    std::fseek(dbg_file().get(), 0, SEEK_END);
    return out;
  }

  bool has_debug(const std::string& line) const {
    for (const std::string& l : debug_lines())
      if (l == line) return true;
    return false;
  }

  bool has_sys(int priority, const std::string& text) const { return log_.has(priority, text); }

  void forget_logs() {
    lines.clear();
    std::fflush(dbg_file().get());
    if (ftruncate(fileno(dbg_file().get()), 0) != 0) FAIL() << "cannot empty the debug log";
    std::rewind(dbg_file().get());
  }

  fake_system fake;
  test_support::sys_log_capture log_;
  std::vector<log_line>& lines = log_.lines;
  proc_ops saved_proc{};
  int saved_level = 0;
  FILE* saved_dbg = nullptr;
};

}  // namespace core_test
