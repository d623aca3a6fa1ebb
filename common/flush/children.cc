#include "common/flush/children.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/agent_profile.h"
#include "common/config/config.h"
#include "common/base/core_log.h"
#include "common/base/debug_log.h"
#include "common/sys/privileges.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush_identity.h"
#include "common/flush/writer_handover.h"
#include "common/records/dump_file.h"
#include "common/records/record_output.h"
#include "common/sys/proc_seam.h"
#include "common/table/traffic_table.h"
#include "common/base/unique_fd.h"
#include "common/writer/writer.h"
#include "common/records/writer_counts.h"
#include "common/flush/agent_clock.h"
#include "common/flush/accounting_core.h"

namespace {

// Owner and the agents' group.
constexpr mode_t DUMP_FILE_MODE = 0640;

// A handshake failure goes to both logs and is otherwise ignored: the two
// sides go on unsynchronised, which costs nothing but the ordering.
void handshake_failure(const char* text) {
  sys_log(LOG_ERR, "%s", text);
  DBG(DBG_ERROR, "%s\n", text);
}

void handshake_errno_failure(const char* what) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s", what, strerror(errno));
  handshake_failure(text);
}

// Through the seam, so that a failing close is logged like the other steps.
void close_end(unique_fd& fd) {
  if (!fd.valid()) return;
  if (proc().close(fd.release()) != 0) handshake_errno_failure("pipe close error");
}

void send_byte(const unique_fd& fd, char byte) {
  if (proc().write(fd.get(), &byte, 1) != 1) handshake_errno_failure("write error");
}

// Reads the peer's byte, again after an interruption; 0 when none came.
char receive_byte(const unique_fd& fd) {
  char byte = 0;
  ssize_t n;
  do {
    errno = 0;
    n = proc().read(fd.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    handshake_errno_failure("read error");
    return 0;
  }
  return byte;
}

// The child's marker: created only by the child itself, never through a
// link someone planted at the name, and removed only when it made it.
class marker_file {
 public:
  explicit marker_file(const char* kind) {
    marker_path(path_, sizeof path_, kind, getpid());
    const unique_fd fd(open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    if (!fd.valid()) {
      sys_log(LOG_ERR, "can't create marker file %s: %m\n", path_);
      return;
    }
    created_ = true;
  }
  void remove() {
    if (created_) unlink(path_);
    created_ = false;
  }

 private:
  char path_[256];
  bool created_ = false;
};

pid_t fork_until_done() {
  pid_t pid;
  while ((pid = proc().fork()) < 0) proc().sleep(1);
  return pid;
}

// The child's side of the handshake, then the default signal handling the
// agent's loop took away: a stop sent to the service's whole group ends the
// child like any process. Signals that arrive during the handshake stay
// pending under the inherited mask until then. A child writes files and talks
// to the database: it needs none of the capabilities the agent kept for its
// capture.
void child_handshake(child_set& children) {
  TELL_PARENT(children);
  WAIT_PARENT(children);
  restore_default_signals();
  drop_all_capabilities();
}

}  // namespace

namespace {

// The dump child's work: the records still collecting traffic and those
// this flush handed to its writer into a new dump file (dump_file.h), which
// replaces the previous one whole. Returns the child's exit status.
int dump_table(const record_table& table, const config& conf, record_clock written_at, const flush_identity& flushes,
               marker_file& marker) {
  const char* dumpname = conf.dumpname.c_str();
  // The records handed to a writer are shown for a reader that adds the
  // dump to the database's rows (tollreport --live); a text log has no such
  // reader, and the lines would only double the dump's work.
  const bool show_pending = !writes_text_log(conf);
  const size_t pending_count = show_pending ? table.olistsize : 0;
  if (table.plistsize == 0 && pending_count == 0) {
    marker.remove();
    unlink(dumpname);
    DBG(DBG_STATE, "dump process finished, dump empty\n");
    return 0;
  }
  // A dump before any flush named one (none hands records over then) names
  // its own, in the child's copy.
  flush_mark mark = flushes.current();
  if (!mark.valid()) mark = flush_identity(flushes).next(chain_start::head, conf.dumpname);
  // The dump is read by the report command as the agents' group, and by no
  // one else, whatever umask the agent was started with.
  const dump_write_result written =
      write_dump_file(dumpname, DUMP_FILE_MODE, mark, table_records(table.plist),
                      show_pending ? pending_records(table.olist, mark.origin, pending_count, flushes.chains())
                                   : std::vector<pending_record>{},
                      conf, written_at);
  marker.remove();
  if (!written.ok) {
    errno = written.error;
    if (written.opening)
      sys_log(LOG_ERR, "error opening dumpfile %s: %m\n", written.path.c_str());
    else
      sys_log(LOG_ERR, "error writing to dumpfile %s: %m\n", written.path.c_str());
    return 1;
  }
  DBG(DBG_STATE, "dump process finished, %ld records saved\n", static_cast<long>(table.plistsize));
  return 0;
}

// Both ends of a new pipe into ends; false (both invalid) when none came.
bool make_pipe(unique_fd (&ends)[2]) {
  int fds[2] = {-1, -1};
  if (proc().pipe(fds) != 0) {
    ends[0].reset();
    ends[1].reset();
    return false;
  }
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return true;
}

}  // namespace

void child_set::started(child_kind kind, pid_t pid) {
  if (kind == child_kind::writer) {
    writepid = pid;
    writer_unreaped = pid > 0;
  } else {
    dumppid = pid;
    dump_unreaped = pid > 0;
  }
}

void child_set::reaped_elsewhere(pid_t pid) {
  if (pid == writepid) writer_unreaped = false;
  if (pid == dumppid) dump_unreaped = false;
}

void TELL_WAIT_INIT(child_set& children) {
  if (!make_pipe(children.pfd1)) {
    handshake_errno_failure("pipe error");
    return;
  }
  if (!make_pipe(children.pfd2)) handshake_errno_failure("pipe error");
}

void TELL_CHILD(child_set& children) { send_byte(children.pfd1[1], 'p'); }

void WAIT_CHILD(child_set& children) {
  // Without its own copy of the child's write end, the parent sees end of
  // file when the child dies before it answers.
  close_end(children.pfd1[0]);
  close_end(children.pfd2[1]);
  if (receive_byte(children.pfd2[0]) != 'c') handshake_failure("WAIT_CHILD: incorrect data");
}

void TELL_PARENT(child_set& children) { send_byte(children.pfd2[1], 'c'); }

void WAIT_PARENT(child_set& children) {
  // Likewise a parent that dies leaves the child an end of file to see.
  close_end(children.pfd1[1]);
  close_end(children.pfd2[0]);
  if (receive_byte(children.pfd1[0]) != 'p') handshake_failure("WAIT_PARENT: incorrect data");
}

void TELL_WAIT_EXIT(child_set& children) {
  close_end(children.pfd1[0]);
  close_end(children.pfd1[1]);
  close_end(children.pfd2[0]);
  close_end(children.pfd2[1]);
}

void write_list(accounting_core& core) {
  // Mapped before the fork, so that the writer's counts reach the agent.
  shared_writer_counts();
  pid_t pid = fork_until_done();
  if (pid > 0) {
    core.children.started(child_kind::writer, pid);
    return;
  }
  child_handshake(core.children);
  writer_child_work(core);
}

void dump_curr_list(accounting_core& core) {
  pid_t pid = fork_until_done();
  if (pid > 0) {
    core.children.started(child_kind::dump, pid);
    return;
  }
  child_handshake(core.children);
  dump_child_work(core);
}

void writer_child_work(const accounting_core& core) {
  const record_table& table = core.table;
  DBG(DBG_STATE, "write child process: synchronized with parent\n");
  marker_file marker("write");
  sys_openlog(agent().writer_identity, 0, LOG_DAEMON);
  DBG(DBG_STATE, "write process %d forked\n", static_cast<int>(getpid()));
  store_options options;
  options.journal = handover_journal(core.handover);
  options.chains = handover_chains(core.handover);
  options.clock = written_at_clock(core);
  options.counts = shared_writer_counts();
  options.mark = &core.flushes.current();
  store_result result = store_records(table.olist, table.olistsize, core.conf(), options);
  if (result.status != store_status::ok) {
    // The database writer's own failure (status 255) ends the child as if
    // it had not come back: the marker stays, as after a signal.
    if (result.status != store_status::db_unavailable) marker.remove();
    log_store_failure(result, core.conf());
    _exit(store_exit_status(result));
  }
  marker.remove();
  DBG(DBG_STATE, "write process finished, %ld records saved \n", static_cast<long>(table.olistsize));
  _exit(0);
}

void dump_child_work(const accounting_core& core) {
  DBG(DBG_STATE, "dump child: synchronized with parent\n");
  marker_file marker("dump");
  sys_openlog(agent().dump_identity, 0, LOG_DAEMON);
  DBG(DBG_STATE, "dump process %d forked\n", static_cast<int>(getpid()));
  _exit(dump_table(core.table, core.conf(), written_at_clock(core), core.flushes, marker));
}

namespace {

// What reap_children found when it asked for one child.
enum class ask_result { running, reaped, gone, failed };

// Asks waitpid, without waiting, for the child pid of kind, and logs what it
// says. A result that is not the child asked for (a failing waitpid) is
// logged as an unexpected child.
ask_result ask_for_child(const child_set& children, child_kind kind, pid_t pid, child_listener& report) {
  const reap_routes& say = agent().reap;
  int status = 0;
  errno = 0;
  const pid_t got = proc().waitpid(pid, &status, WNOHANG);
  if (got == 0) return ask_result::running;
  const int wait_errno = errno;
  core_log(say.waitpid_returned, DBG_SIG, "  waitpid returned %d, status = %d, errno = %d\n", static_cast<int>(got),
           status, wait_errno);
  if (got == -1) {
    // Not a child of ours any more: reaped where it was killed.
    if (wait_errno == ECHILD) return ask_result::gone;
    core_log(say.waitpid_error, DBG_SIG, "waitpid: signaled error: %s\n", strerror(wait_errno));
  }
  if (got != pid) {
    sys_log(LOG_ERR, "Huh? Child (%d) returned, but not the one we expected (%d, %d)!\n", static_cast<int>(got),
            static_cast<int>(children.writepid), static_cast<int>(children.dumppid));
    DBG(DBG_STATE, "  unexpected child %d signaled return (writepid = %d, dumppid = %d\n", static_cast<int>(got),
        static_cast<int>(children.writepid), static_cast<int>(children.dumppid));
    core_log(say.returned, DBG_STATE, "  child %d signaled return\n", static_cast<int>(got));
    return ask_result::failed;
  }
  const reaped_child child{pid, kind, status};
  remove_marker_left(child.kind, pid);
  if (child.by_signal()) {
    // The signal's name: errno says nothing of a child that was killed.
    const int sig_number = child.signal_number();
    const char* abbrev = sigabbrev_np(sig_number);
    sys_log(LOG_ERR, "Huh? Child %d terminated or stopped by signal %d (SIG%s)\n", static_cast<int>(pid), sig_number,
            abbrev != nullptr ? abbrev : "?");
  } else if (child.exit_code() != 0) {
    sys_log(LOG_ERR, "child %d exited with error status %d.\n", static_cast<int>(pid), child.exit_code());
  }
  report.ended(child);
  core_log(say.returned, DBG_STATE, "  child %d signaled return\n", static_cast<int>(pid));
  return ask_result::reaped;
}

}  // namespace

void reap_children(child_set& children, int sig, child_listener& report) {
  const reap_routes& say = agent().reap;
  core_log(say.begin, DBG_STATE | DBG_SIG, "-> got signal %d, handling\n", sig);
  // A waitpid that keeps failing (other than "no such child") must not hold
  // the loop: a few tries, then the next SIGCHLD tries again.
  int failures = 0;
  // The dump child first: of two children that ended, it is the older one,
  // and waitpid for any child gives the older first.
  struct one_kind {
    child_kind kind;
    pid_t pid;
    bool* unreaped;
  };
  const one_kind kinds[] = {{child_kind::dump, children.dumppid, &children.dump_unreaped},
                            {child_kind::writer, children.writepid, &children.writer_unreaped}};
  pid_t last_asked = 0;
  ask_result last = ask_result::running;
  for (const one_kind& k : kinds) {
    while (*k.unreaped && failures < 3) {
      last_asked = k.pid;
      const ask_result result = ask_for_child(children, k.kind, k.pid, report);
      last = result;
      if (result == ask_result::running) break;
      if (result == ask_result::failed) {
        ++failures;
        continue;
      }
      *k.unreaped = false;
    }
  }
  // With no child of ours left, a last question for one of them says so,
  // as it always has: "no child" (ECHILD), unless the last answer said it.
  if (failures < 3 && last != ask_result::gone && !children.writer_unreaped && !children.dump_unreaped) {
    const pid_t ended = last_asked != 0 ? last_asked : (children.writepid != 0 ? children.writepid : children.dumppid);
    if (ended > 0) {
      int status = 0;
      errno = 0;
      const pid_t got = proc().waitpid(ended, &status, WNOHANG);
      const int wait_errno = errno;
      if (got != 0)
        core_log(say.waitpid_returned, DBG_SIG, "  waitpid returned %d, status = %d, errno = %d\n",
                 static_cast<int>(got), status, wait_errno);
    }
  }
  core_log(say.end, DBG_STATE | DBG_SIG, "<- got signal %d, done handling\n", sig);
}
