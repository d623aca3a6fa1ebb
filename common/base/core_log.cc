/*
 * Sends each core line to the system log, to the debug log if its level is on, or nowhere,
 * preferring the route's own text over the core's.
 */
#include "common/base/core_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/base/debug_log.h"

void core_log(const line_route& route, int mask, const char* fmt, ...) {
  int saved_errno = errno;
  va_list ap;
  va_start(ap, fmt);
  switch (route.where) {
    case line_route::to::system_log:
      sys_vlog(route.priority, route.text != nullptr ? route.text : fmt, ap);
      break;
    case line_route::to::debug_log:
      if ((debug_level() & mask) != 0) {
        const char* text = route.text != nullptr ? route.text : fmt;
        if (text == nullptr) break;
        char line[1024];
        // dbg_write takes no va_list, so the line is formatted here, cut at 1023 characters, and
        // passed on through "%s".
        vsnprintf(line, sizeof line, text, ap);
        dbg_write(mask, "%s", line);
      }
      break;
    case line_route::to::nowhere:
      break;
  }
  va_end(ap);
  errno = saved_errno;
}
