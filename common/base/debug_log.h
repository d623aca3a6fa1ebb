// The debug log and the system log: the one logging module of every program.
//
// Debug lines: "%d/%m %H:%M:%S " local time, then "%s[%s] %s" joining that
// time, the level name of the lowest set bit of the message's mask, and the
// message. A line is written only when its mask shares a bit with debug_level.
#pragma once

#include <cstdarg>
#include <cstdio>

// Level masks of the debug log.
enum : int {
  DBG_CONF = 0x2,
  DBG_STATE = 0x4,
  DBG_UTMP = 0x8,
  DBG_DYNA = 0x10,
  DBG_SYS = 0x20,
  DBG_IGN = 0x40,
  DBG_MISC = 0x80,
  DBG_STATS = 0x100,
  DBG_SIG = 0x200,
  DBG_ERROR = 0x400,
  DBG_ANNOY = 0x40000000,
};

// The stream of the debug log. The agent opens it once the configuration
// names the file and owns it from then on: close() or the end of the process
// closes it. A test lends a stream of its own, which stays the test's.
class debug_stream {
 public:
  constexpr debug_stream() = default;
  ~debug_stream() { close(); }
  debug_stream(const debug_stream&) = delete;
  debug_stream& operator=(const debug_stream&) = delete;

  // Opens path for appending, unbuffered, in place of the stream in use;
  // false (errno from fopen) when it cannot be opened, and no stream is in use.
  bool open(const char* path);
  // Closes an owned stream; afterwards no stream is in use.
  void close();
  // Makes f, which the caller keeps and closes, the stream in use (null: none)
  // and returns the lent stream it replaces, for the caller to lend back; an
  // owned stream is closed first, and null returned for it.
  FILE* lend(FILE* f);
  // The stream in use; null while there is none.
  FILE* get() const { return file_; }

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
};

// The debug log, none until opened, and the mask of the levels written:
// one each for the process, as its log is, behind functions rather than
// threaded through every log call. The mask is read inline, so that the
// test in DBG costs what reading a variable does.
debug_stream& dbg_file();
inline int& debug_level() {
  static constinit int level = 0;
  return level;
}

// Name of the level: the entry of the lowest set bit from bit 1 to bit 30,
// "NONE " when none of those is set; always five characters or empty.
const char* dbg_level_name(int mask);

// Formats one debug line into out (at most size bytes, NUL included) with the
// given local time; returns the length that the full line has. Pure, for tests.
int dbg_format_line(char* out, size_t size, long when, int mask, const char* fmt, va_list ap);

void dbg_write(int mask, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The mask test stays at the call site, so a message whose level is off costs
// one bit test and no call.
#define DBG(mask, ...)                                       \
  do {                                                       \
    if ((debug_level() & (mask)) != 0) dbg_write((mask), __VA_ARGS__); \
  } while (0)

// System log. Every program goes through these so that tests can capture the
// lines (sys_log_hook) instead of reading a socket.
void sys_log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sys_vlog(int priority, const char* fmt, va_list ap);
void sys_openlog(const char* ident, int option, int facility);
void sys_closelog();

// A program started in the foreground on a terminal shows its log lines
// there too, so a start that fails says why where it was typed: with a name
// set, every system-log line is also written to standard error as
// "name: text" (one line end). Null (the default, and after detaching)
// stops it. Returns the name it replaces.
const char* sys_log_echo(const char* name);
// The program's echo name when standard error is a terminal, else null: what
// a program in the foreground hands to sys_log_echo.
const char* terminal_echo_name(const char* name);

// When set, receives each system-log line (already formatted, %m expanded)
// instead of syslog(3).
using sys_log_hook_fn = void (*)(int priority, const char* text);
sys_log_hook_fn& sys_log_hook();
