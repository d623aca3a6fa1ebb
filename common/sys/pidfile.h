// Pid files in directories that other users can write to (/var/run,
// /var/tmp): the name is never followed as a symbolic link, and only a
// regular file of our own is read or written, so nothing planted at the name
// can make root read or write another file.
//
// The callers log: each agent has its own messages for these outcomes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

// The pid of a pid file's first line, read as "%d" reads it (white space, an
// optional sign, digits; the rest of the line is ignored). Nothing for a line
// without a number, and for 0, a negative number or one past the range of a
// pid: a probe of such a "pid" would reach a process group or every process.
std::optional<pid_t> parse_pid_line(std::string_view line);

enum class pidfile_state {
  absent,        // no file of that name
  found,         // a regular file of ours with a pid on its first line
  no_pid,        // a regular file of ours whose first line holds no usable pid
  symlink,       // the name is a symbolic link: refused, never followed
  not_ours,      // not a regular file, or owned by another user: refused
  error,         // cannot be opened or read; error holds errno
};

struct pidfile_content {
  pidfile_state state = pidfile_state::absent;
  pid_t pid = 0;   // when found
  int error = 0;   // errno, when state is error
};

// Reads the first line (at most 79 characters) of the pid file at path.
pidfile_content pidfile_read(const char* path);

enum class pidfile_write_result {
  written,
  symlink,    // refused, nothing written
  not_ours,   // refused, nothing written
  failed,     // errno tells why; a file this call created is removed again
};

// Creates or truncates the pid file at path and writes text into it.
pidfile_write_result pidfile_write(const char* path, std::string_view text);

// Whether a process with this pid exists (it may belong to another user).
bool pid_alive(pid_t pid);
