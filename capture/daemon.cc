#include "capture/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "capture/tolleth.h"
#include "common/base/debug_log.h"
#include "common/flush/flush.h"
#include "common/sys/pidfile.h"

const char* pid_file_path = "/var/run/tolleth.pid";
bool pid_file_written = false;
bool (*daemon_final_flush)() = write_log_final;
bool capture_file_complete = true;

namespace {

// Standard input, output and error of a detached agent are /dev/null: left
// closed, the next files opened (pid file, spool) would take descriptors 0
// to 2, and any stray write to standard error would land in them.
void standard_descriptors_to_null() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) return;
  for (int fd = 0; fd <= 2; ++fd)
    if (fd != null_fd) dup2(null_fd, fd);
  if (null_fd > 2) close(null_fd);
}

// The pid file as written, open, so that an agent that may no longer remove
// it from its directory (it left root) can at least empty it at the stop.
int pid_file_fd = -1;

void log_refused(const char* what) {
  sys_log(LOG_ERR, "pid-file %s %s, not used\n", pid_file_path, what);
}

}  // namespace

void close_inherited_descriptors() {
  // Every descriptor goes, not only those up to 1023.
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
}

int daemon_start() {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);
  sys_closelog();
  standard_descriptors_to_null();
  sys_log_echo(nullptr);  // no terminal any more
  setsid();
  return 0;
}

void remove_pid_file() {
  if (!pid_file_written) return;
  pid_file_written = false;
  if (unlink(pid_file_path) != 0 && pid_file_fd >= 0) {
    // Emptied, it names no process: the next start takes it over.
    if (ftruncate(pid_file_fd, 0) != 0)
      sys_log(LOG_ERR, "can't remove pid-file %s: %m\n", pid_file_path);
  }
  if (pid_file_fd >= 0) close(pid_file_fd);
  pid_file_fd = -1;
}

int do_pid_file() {
  pidfile_content found = pidfile_read(pid_file_path);
  switch (found.state) {
    case pidfile_state::absent:
      break;
    case pidfile_state::found:
      sys_log(LOG_INFO, "found pid-file with pid %d\n", found.pid);
      // Our own pid in the file can only be left from an earlier life (a
      // restarted container gets the same pid again), never a rival.
      if (found.pid != getpid() && pid_alive(found.pid)) {
        sys_log(LOG_INFO, "process %d is still running.\n", found.pid);
        return 0;
      }
      sys_log(LOG_INFO, "process %d doesn't exist anymore\n", found.pid);
      break;
    case pidfile_state::no_pid:
      // An empty or unreadable first line names no process that could still
      // run: what a crash between creating and writing the file leaves.
      sys_log(LOG_INFO, "found pid-file without a pid, taking it over\n");
      break;
    case pidfile_state::symlink:
      log_refused("is a symbolic link");
      return -1;
    case pidfile_state::not_ours:
      log_refused("is not a regular file of ours");
      return -1;
    case pidfile_state::error:
      errno = found.error;
      sys_log(LOG_ERR, "can't read pid-file %s: %m\n", pid_file_path);
      return -1;
  }

  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  switch (pidfile_write(pid_file_path, std::string_view(text, static_cast<size_t>(len)))) {
    case pidfile_write_result::written: {
      pid_file_written = true;
      // Only the file just written, never one put at its name since.
      pid_file_fd = open(pid_file_path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (pid_file_fd >= 0 && (fstat(pid_file_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        close(pid_file_fd);
        pid_file_fd = -1;
      }
      return 1;
    }
    case pidfile_write_result::symlink:
      log_refused("is a symbolic link");
      return -1;
    case pidfile_write_result::not_ours:
      log_refused("is not a regular file of ours");
      return -1;
    case pidfile_write_result::failed:
      sys_log(LOG_ERR, "can't write pid-file %s: %m\n", pid_file_path);
      return -1;
  }
  return -1;
}

void daemon_stop(int sig) {
  DBG(DBG_STATE, "entering daemon_stop\n");
  // What the kernel already holds goes out with the final flush.
  drain_capture();
  bool all_written = daemon_final_flush();
  DBG(DBG_STATE, "wrote final log\n");
  // A run on a capture file has no pid file; the live agent's, if one runs
  // beside it, is not this process's to remove.
  remove_pid_file();
  DBG(DBG_STATE, "unlinked PID_FILE\n");
  sys_log(LOG_INFO, "net accounting daemon terminating (%d)\n", sig);
  DBG(DBG_STATE, "did syslog message\n");
  exit_capture();
  DBG(DBG_STATE, "cleaned up capture\n");
  sys_closelog();
  DBG(DBG_STATE, "closed syslog\n");
  dbg_file.close();
  // The live agent ends with 1 from every stop; a run over a capture file
  // tells by its status whether every record was written.
  if (offline_file != nullptr) exit(all_written && capture_file_complete ? 0 : 1);
  exit(1);
}

void on_capture(capture_event what) {
  switch (what) {
    case capture_event::ready:
      return;
    case capture_event::open_failed:
    case capture_event::read_failed:
      capture_file_complete = false;
      break;
    case capture_event::no_device:
    case capture_event::file_ended:
      break;
  }
  daemon_stop(0);
}
