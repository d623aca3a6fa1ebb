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
#include "common/sys/proc_seam.h"
#include "common/table/traffic_table.h"
#include "common/base/unique_fd.h"
#include "common/writer/writer.h"
#include "common/records/writer_counts.h"
#include "common/flush/agent_clock.h"

pid_t writepid = 0;
pid_t dumppid = 0;
int pfd1[2] = {-1, -1};
int pfd2[2] = {-1, -1};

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

void close_end(int& fd) {
  if (fd < 0) return;
  if (proc.close(fd) != 0) handshake_errno_failure("pipe close error");
  fd = -1;
}

void send_byte(int fd, char byte) {
  if (proc.write(fd, &byte, 1) != 1) handshake_errno_failure("write error");
}

// Reads the peer's byte, again after an interruption; 0 when none came.
char receive_byte(int fd) {
  char byte = 0;
  ssize_t n;
  do {
    errno = 0;
    n = proc.read(fd, &byte, 1);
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
  while ((pid = proc.fork()) < 0) proc.sleep(1);
  return pid;
}

// The child's side of the handshake, then the default signal handling the
// agent's loop took away: a stop sent to the service's whole group ends the
// child like any process. Signals that arrive during the handshake stay
// pending under the inherited mask until then. A child writes files and talks
// to the database: it needs none of the capabilities the agent kept for its
// capture.
void child_handshake() {
  TELL_PARENT();
  WAIT_PARENT();
  restore_default_signals();
  drop_all_capabilities();
}

}  // namespace

namespace {

// The dump child's work: the records still collecting traffic and those
// this flush handed to its writer into a new dump file (dump_file.h), which
// replaces the previous one whole. Returns the child's exit status.
int dump_table(const record_table& table, marker_file& marker) {
  const char* dumpname = current_config().dumpname.c_str();
  if (table.plistsize == 0 && table.olistsize == 0) {
    marker.remove();
    unlink(dumpname);
    DBG(DBG_STATE, "dump process finished, dump empty\n");
    return 0;
  }
  flush_mark mark = current_flush_mark();
  if (!mark.valid()) mark = next_flush_mark(chain_start::head);
  // The dump is read by the report command as the agents' group, and by no
  // one else, whatever umask the agent was started with.
  const dump_write_result written =
      write_dump_file(dumpname, DUMP_FILE_MODE, mark, table_records(table.plist),
                      pending_records(table.olist, mark.origin, table.olistsize, current_flush_chains()),
                      current_config(), written_at_clock(table));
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

}  // namespace

void TELL_WAIT_INIT() {
  if (proc.pipe(pfd1) != 0) {
    pfd1[0] = pfd1[1] = -1;
    handshake_errno_failure("pipe error");
    return;
  }
  if (proc.pipe(pfd2) != 0) {
    pfd2[0] = pfd2[1] = -1;
    handshake_errno_failure("pipe error");
  }
}

void TELL_CHILD() { send_byte(pfd1[1], 'p'); }

void WAIT_CHILD() {
  // Without its own copy of the child's write end, the parent sees end of
  // file when the child dies before it answers.
  close_end(pfd1[0]);
  close_end(pfd2[1]);
  if (receive_byte(pfd2[0]) != 'c') handshake_failure("WAIT_CHILD: incorrect data");
}

void TELL_PARENT() { send_byte(pfd2[1], 'c'); }

void WAIT_PARENT() {
  // Likewise a parent that dies leaves the child an end of file to see.
  close_end(pfd1[1]);
  close_end(pfd2[0]);
  if (receive_byte(pfd1[0]) != 'p') handshake_failure("WAIT_PARENT: incorrect data");
}

void TELL_WAIT_EXIT() {
  close_end(pfd1[0]);
  close_end(pfd1[1]);
  close_end(pfd2[0]);
  close_end(pfd2[1]);
}

void write_list(const record_table& table) {
  // Mapped before the fork, so that the writer's counts reach the agent.
  shared_writer_counts();
  pid_t pid = fork_until_done();
  writepid = pid;
  if (pid > 0) return;
  child_handshake();
  writer_child_work(table);
}

void dump_curr_list(const record_table& table) {
  pid_t pid = fork_until_done();
  dumppid = pid;
  if (pid > 0) return;
  child_handshake();
  dump_child_work(table);
}

void writer_child_work(const record_table& table) {
  DBG(DBG_STATE, "write child process: synchronized with parent\n");
  marker_file marker("write");
  sys_openlog(agent().writer_identity, 0, LOG_DAEMON);
  DBG(DBG_STATE, "write process %d forked\n", static_cast<int>(getpid()));
  store_options options;
  options.journal = handover_journal();
  options.chains = handover_chains();
  options.clock = written_at_clock(table);
  options.counts = shared_writer_counts();
  options.mark = &current_flush_mark();
  store_result result = store_records(table.olist, table.olistsize, options);
  if (result.status != store_status::ok) {
    // The database writer's own failure (status 255) ends the child as if
    // it had not come back: the marker stays, as after a signal.
    if (result.status != store_status::db_unavailable) marker.remove();
    log_store_failure(result);
    _exit(store_exit_status(result));
  }
  marker.remove();
  DBG(DBG_STATE, "write process finished, %ld records saved \n", static_cast<long>(table.olistsize));
  _exit(0);
}

void dump_child_work(const record_table& table) {
  DBG(DBG_STATE, "dump child: synchronized with parent\n");
  marker_file marker("dump");
  sys_openlog(agent().dump_identity, 0, LOG_DAEMON);
  DBG(DBG_STATE, "dump process %d forked\n", static_cast<int>(getpid()));
  _exit(dump_table(table, marker));
}

void reap_children(int sig, child_listener& report) {
  const reap_routes& say = agent().reap;
  core_log(say.begin, DBG_STATE | DBG_SIG, "-> got signal %d, handling\n", sig);
  // A waitpid that keeps failing (other than "no children") must not hold
  // the loop: a few tries, then the next SIGCHLD tries again.
  int failures = 0;
  for (;;) {
    int status = 0;
    errno = 0;
    pid_t pid = proc.waitpid(-1, &status, WNOHANG);
    if (pid == 0) break;
    int wait_errno = errno;
    core_log(say.waitpid_returned, DBG_SIG, "  waitpid returned %d, status = %d, errno = %d\n",
             static_cast<int>(pid), status, wait_errno);
    if (pid == -1) {
      if (wait_errno == ECHILD) break;
      core_log(say.waitpid_error, DBG_SIG, "waitpid: signaled error: %s\n", strerror(wait_errno));
    }
    if (pid != writepid && pid != dumppid) {
      sys_log(LOG_ERR, "Huh? Child (%d) returned, but not the one we expected (%d, %d)!\n",
              static_cast<int>(pid), static_cast<int>(writepid), static_cast<int>(dumppid));
      DBG(DBG_STATE, "  unexpected child %d signaled return (writepid = %d, dumppid = %d\n",
          static_cast<int>(pid), static_cast<int>(writepid), static_cast<int>(dumppid));
    } else {
      const reaped_child child{pid, pid == writepid ? child_kind::writer : child_kind::dump, status};
      remove_marker_left(child.kind, pid);
      if (child.by_signal()) {
        // The signal's name: errno says nothing of a child that was killed.
        const int sig_number = child.signal_number();
        const char* abbrev = sigabbrev_np(sig_number);
        sys_log(LOG_ERR, "Huh? Child %d terminated or stopped by signal %d (SIG%s)\n", static_cast<int>(pid),
                sig_number, abbrev != nullptr ? abbrev : "?");
      } else if (child.exit_code() != 0) {
        sys_log(LOG_ERR, "child %d exited with error status %d.\n", static_cast<int>(pid), child.exit_code());
      }
      report.ended(child);
    }
    core_log(say.returned, DBG_STATE, "  child %d signaled return\n", static_cast<int>(pid));
    if (pid == -1 && ++failures >= 3) break;
  }
  core_log(say.end, DBG_STATE | DBG_SIG, "<- got signal %d, done handling\n", sig);
}
