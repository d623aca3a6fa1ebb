#include "common/sys/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/base/debug_log.h"
#include "common/sys/pidfile.h"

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

}  // namespace

void close_inherited_descriptors() {
  // Every descriptor goes, not only those up to 1023.
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
}

void take_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

int daemon_detach(detach_session session) {
  pid_t pid = fork();
  if (pid < 0) {
    sys_log(LOG_ERR, "couldn't fork: %m\n");
    return -1;
  }
  // The parent leaves nothing to flush or destroy that the child does not
  // hold as well.
  if (pid > 0) _exit(0);
  sys_closelog();
  standard_descriptors_to_null();
  sys_log_echo(nullptr);  // no terminal any more
  if (session == detach_session::leave) setsid();
  return 0;
}

void daemon_pid_file::forget() {
  written_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void daemon_pid_file::remove() {
  if (!written_) return;
  written_ = false;
  if (unlink(path_) != 0 && fd_ >= 0) {
    // Emptied, it names no process: the next start takes it over.
    if (ftruncate(fd_, 0) != 0) sys_log(LOG_ERR, "can't remove pid-file %s: %m\n", path_);
  }
  forget();
}

int daemon_pid_file::claim() {
  auto refused = [this](const char* what) {
    sys_log(LOG_ERR, "pid-file %s %s, not used\n", path_, what);
    return -1;
  };
  pidfile_content found = pidfile_read(path_);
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
      return refused("is a symbolic link");
    case pidfile_state::not_ours:
      return refused("is not a regular file of ours");
    case pidfile_state::error:
      errno = found.error;
      sys_log(LOG_ERR, "can't read pid-file %s: %m\n", path_);
      return -1;
  }

  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  switch (pidfile_write(path_, std::string_view(text, static_cast<size_t>(len)))) {
    case pidfile_write_result::written: {
      forget();
      written_ = true;
      // Only the file just written, never one put at its name since.
      fd_ = open(path_, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
        close(fd_);
        fd_ = -1;
      }
      return 1;
    }
    case pidfile_write_result::symlink:
      return refused("is a symbolic link");
    case pidfile_write_result::not_ours:
      return refused("is not a regular file of ours");
    case pidfile_write_result::failed:
      sys_log(LOG_ERR, "can't write pid-file %s: %m\n", path_);
      return -1;
  }
  return -1;
}

bool daemon_pid_file::write_unchecked() {
  char text[24];
  snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  switch (pidfile_write(path_, text)) {
    case pidfile_write_result::written: return true;
    case pidfile_write_result::symlink: errno = ELOOP; break;
    case pidfile_write_result::not_ours: errno = EPERM; break;
    case pidfile_write_result::failed: break;
  }
  return false;
}

int daemon_run(event_loop& loop, int timeout_ms, const std::function<void()>& after_round) {
  while (!loop.stopped()) {
    loop.run_once(timeout_ms);
    if (loop.stopped()) break;
    if (after_round) after_round();
  }
  return loop.stop_code();
}
