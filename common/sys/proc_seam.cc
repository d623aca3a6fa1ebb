#include "common/sys/proc_seam.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

pid_t real_fork() { return ::fork(); }
pid_t real_waitpid(pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); }
int real_pipe(int fds[2]) { return ::pipe(fds); }
int real_close(int fd) { return ::close(fd); }
ssize_t real_read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t real_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
unsigned real_sleep(unsigned seconds) { return ::sleep(seconds); }
unsigned real_alarm(unsigned seconds) { return ::alarm(seconds); }
time_t real_system_time() { return ::time(nullptr); }
int real_kill(pid_t pid, int sig) { return ::kill(pid, sig); }

// SIGCHLD is blocked while the agent's loop handles it; it is blocked here
// too for the wait, so that the signal stays pending instead of being
// discarded under the default disposition. A child that ended before the
// block went unnoticed only costs this one time-out.
void real_wait_for_child(int timeout_ms) {
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  int saved_errno = errno;
  sigtimedwait(&chld, nullptr, &limit);
  errno = saved_errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

constexpr proc_ops REAL_OPS = {real_fork,  real_waitpid, real_pipe,  real_close,
                               real_read,  real_write,   real_sleep, real_alarm,
                               real_system_time, real_wait_for_child, real_kill};

}  // namespace

proc_ops& proc() {
  static constinit proc_ops ops = REAL_OPS;
  return ops;
}

const proc_ops& real_proc_ops() { return REAL_OPS; }
