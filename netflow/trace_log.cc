#include "netflow/trace_log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>

#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"

int trace_level = 3;
int mode_daemon = 1;
const char* app_file = "tollflow";

const char* const type_names[TRACE_LEVELS] = {"fatal error", "error", "warning", "info", "debug"};
const int level_priority[TRACE_LEVELS] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};

trace_fatal_fn trace_fatal = [](int status) { main_loop().stop(status); };

void add_to_log(int priority, const char* format, va_list arg_list) {
  sys_openlog("tollflow", LOG_CONS | LOG_PID, LOG_DAEMON);
  sys_vlog(priority, format, arg_list);
  sys_closelog();
}

void trace_log(int type, const char* who, const char* format, ...) {
  // Only the five known levels have a name and a priority; anything else is
  // a caller's mistake and is treated as the least urgent level.
  int level = type >= 0 && type < TRACE_LEVELS ? type : TRACE_LEVELS - 1;
  if (type <= trace_level) {
    int saved_errno = errno;
    va_list ap;
    va_start(ap, format);
    if (mode_daemon != 0) {
      add_to_log(level_priority[level], format, ap);
    } else {
      fprintf(stderr, "%s:%s:%s: ", app_file, who, type_names[level]);
      vfprintf(stderr, format, ap);
      fputc('\n', stderr);
    }
    va_end(ap);
    errno = saved_errno;
  }
  if (type == 0) trace_fatal(1);
}
