#include "netflow/daemon.h"

#include <cerrno>
#include <cstring>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "netflow/trace_log.h"

char conf_file[CONF_FILE_SIZE] = "/etc/billing.conf";
daemon_pid_file pid_file{"/var/tmp/tollflow.pid"};

bool open_debug_log(const config& conf) { return dbg_file().open(conf.debugname.c_str()); }

void write_pid() {
  // A planted link or someone else's file is refused like any file that
  // cannot be written: the agent goes on without it.
  if (!pid_file.write_unchecked())
    trace_log(2, "main", "can't write pid file `%s' - %d (%s)", pid_file.path(), errno, strerror(errno));
}
