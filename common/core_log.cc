/*
 * Routes one printf-style message by the running agent, leaving errno as the caller had it.
 */
#include "common/core_log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/agent.h"
#include "common/debug_log.h"

void agent_line(int mask, const char* tolleth_fmt, const char* tollflow_fmt, ...) {
  int saved_errno = errno;
  va_list ap;
  va_start(ap, tollflow_fmt);
  if (this_agent == agent_kind::tollflow) {
    sys_vlog(LOG_ERR, tollflow_fmt != nullptr ? tollflow_fmt : tolleth_fmt, ap);
  } else if ((debug_level & mask) != 0) {
    // Formatted here because dbg_write is handed finished text; anything beyond 1023 characters is
    // cut.
    char text[1024];
    vsnprintf(text, sizeof text, tolleth_fmt, ap);
    dbg_write(mask, "%s", text);
  }
  va_end(ap);
  errno = saved_errno;
}
