#include "netflow/daemon.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/sys/pidfile.h"
#include "netflow/trace_log.h"

char conf_file[CONF_FILE_SIZE] = "/etc/billing.conf";
char pid_file[CONF_FILE_SIZE] = "/var/tmp/tollflow.pid";

int detach() {
  if (getppid() == 1) return 0;
  close(0);
  close(1);
  close(2);
  sys_log_echo(nullptr);  // no terminal any more
  // Keep 0, 1 and 2 taken: the socket or a log must never become standard
  // output or error of the library or a child.
  int null = open("/dev/null", O_RDWR);
  if (null == 0) {
    dup2(0, 1);
    dup2(0, 2);
  }
  pid_t pid = fork();
  if (pid < 0) {
    sys_log(LOG_ERR, "couldn't fork: %m\n");
    return 1;
  }
  if (pid > 0) exit(0);
  return 0;
}

void take_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

bool open_debug_log() { return dbg_file.open(cfg->debugname.c_str()); }

void write_pid() {
  char text[24];
  snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  switch (pidfile_write(pid_file, text)) {
    case pidfile_write_result::written: return;
    case pidfile_write_result::symlink: errno = ELOOP; break;
    case pidfile_write_result::not_ours: errno = EPERM; break;
    case pidfile_write_result::failed: break;
  }
  // A planted link or someone else's file is refused like any file that
  // cannot be written: the agent goes on without it.
  __trace(2, "main", "can't write pid file `%s' - %d (%s)", pid_file, errno, strerror(errno));
}
