/*
 * Writes the two logs. A debug line is stamped and named by level in dbg_format_line, and
 * dbg_write puts it on the stream that debug_stream holds, or drops it when there is none. A
 * system-log line goes through sys_vlog, which passes it straight to syslog unless a hook or an
 * echo name is set; then it is formatted here, echoed, and given to the hook or to syslog. The
 * stream, hook and echo name are process-wide state.
 */
#include "common/base/debug_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>

debug_stream& dbg_file() {
  static debug_stream stream;
  return stream;
}

sys_log_hook_fn& sys_log_hook() {
  static constinit sys_log_hook_fn hook = nullptr;
  return hook;
}

namespace {

const char* echo_name = nullptr;

// fmt with %m replaced by the text of saved_errno, as syslog would expand it.
std::string expand_errno(const char* fmt, int saved_errno) {
  std::string expanded;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 'm') {
      expanded += strerror(saved_errno);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      // Both characters stay, since the result is still a format string; taking them as a pair
      // also keeps "%%m" from being read as %m.
      expanded += "%%";
      ++p;
    } else {
      expanded += *p;
    }
  }
  return expanded;
}

void echo_line(const char* text) {
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == '\n') --len;
  fprintf(stderr, "%s: %.*s\n", echo_name, static_cast<int>(len), text);
}

// Index by bit number; the unnamed bits have empty names.
const char* const DBG_TYPE_STRING[31] = {
    "NONE ", "CONF ", "STATE", "UTMP ", "DYNA ", "SYS  ", "IGN  ", "MISC ",
    "STATS", "SIG  ", "ERROR", "",      "",      "",      "",      "",
    "",      "",      "",      "",      "",      "",      "",      "",
    "",      "",      "",      "",      "",      "",      "ANNOY"};

}  // namespace

bool debug_stream::open(const char* path) {
  close();
  FILE* f = fopen(path, "a");
  if (f == nullptr) return false;
  // Unbuffered, so no text waits in the process to be lost in a crash or written twice after a
  // fork.
  setvbuf(f, nullptr, _IONBF, 0);
  file_ = f;
  owned_ = true;
  return true;
}

void debug_stream::close() {
  // A lent stream is only forgotten here, because its lender closes it.
  if (owned_) fclose(file_);
  file_ = nullptr;
  owned_ = false;
}

FILE* debug_stream::lend(FILE* f) {
  // Read before close() clears the fields; an owned stream is about to be closed, so its pointer
  // must not be handed back.
  FILE* before = owned_ ? nullptr : file_;
  close();
  file_ = f;
  return before;
}

const char* dbg_level_name(int mask) {
  // The lowest bit wins: mask 0x204 has bits 2 and 9 and gives "STATE".
  for (int bit = 1; bit <= 30; ++bit)
    if ((static_cast<unsigned>(mask) >> bit) & 1u) return DBG_TYPE_STRING[bit];
  return DBG_TYPE_STRING[0];
}

int dbg_format_line(char* out, size_t size, long when, int mask, const char* fmt, va_list ap) {
  time_t t = static_cast<time_t>(when);
  struct tm tm_local;
  localtime_r(&t, &tm_local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%d/%m %H:%M:%S ", &tm_local);
  char message[2048];
  vsnprintf(message, sizeof message, fmt, ap);
  return snprintf(out, size, "%s[%s] %s", stamp, dbg_level_name(mask), message);
}

void dbg_write(int mask, const char* fmt, ...) {
  FILE* out = dbg_file().get();
  if (out == nullptr) return;
  int saved_errno = errno;  // messages may carry %m-like errno texts of the caller
  char line[2304];
  va_list ap;
  va_start(ap, fmt);
  int n = dbg_format_line(line, sizeof line, static_cast<long>(time(nullptr)), mask, fmt, ap);
  va_end(ap);
  // snprintf reports the length before truncation, so the minimum keeps fwrite inside the buffer.
  if (n > 0) fwrite(line, 1, std::min(static_cast<size_t>(n), sizeof line - 1), out);
  errno = saved_errno;
}

const char* sys_log_echo(const char* name) {
  const char* before = echo_name;
  echo_name = name;
  return before;
}

const char* terminal_echo_name(const char* name) { return isatty(STDERR_FILENO) ? name : nullptr; }

void sys_vlog(int priority, const char* fmt, va_list ap) {
  if (sys_log_hook() == nullptr && echo_name == nullptr) {
    vsyslog(priority, fmt, ap);
    return;
  }
  // Expand %m ourselves so the hook and the terminal see what syslog writes.
  int saved_errno = errno;
  // errno was saved first because the calls below may change it, and %m takes no argument, so
  // replacing it leaves ap in step.
  std::string expanded = expand_errno(fmt, saved_errno);
  char text[2048];
  vsnprintf(text, sizeof text, expanded.c_str(), ap);
  if (echo_name != nullptr) echo_line(text);
  if (sys_log_hook() != nullptr)
    sys_log_hook()(priority, text);
  else
    syslog(priority, "%s", text);
  errno = saved_errno;
}

void sys_log(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sys_vlog(priority, fmt, ap);
  va_end(ap);
}

void sys_openlog(const char* ident, int option, int facility) {
  if (sys_log_hook() == nullptr) openlog(ident, option, facility);
}

void sys_closelog() {
  if (sys_log_hook() == nullptr) closelog();
}
