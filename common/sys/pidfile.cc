/*
 * Reads and writes small pid files at a name where something else may have been put. Both
 * directions open the path without following a final symbolic link, then check type and owner on
 * the open descriptor, so the file checked is the very file read or truncated. Outcomes go back as
 * states, with errno kept for the caller's message.
 */
#include "common/sys/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/base/unique_fd.h"
#include "common/base/write_all.h"

namespace {

// O_NONBLOCK: a FIFO planted at the name must not block the agent's start.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool is_symlink(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool ours(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<pid_t> parse_pid_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  long long value = 0;
  size_t digits = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (line[i] - '0');
    // Tested after each digit, so value cannot overflow however long the line: 2147483648 is
    // refused at its last digit.
    if (value > INT_MAX) return std::nullopt;
  }
  if (digits == 0 || negative || value == 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

pidfile_content pidfile_read(const char* path) {
  pidfile_content content;
  unique_fd fd(open(path, O_RDONLY | kOpenFlags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return content;
    // ELOOP can also come from links in the directories above, so the name itself is looked at.
    if (errno == ELOOP && is_symlink(path)) {
      content.state = pidfile_state::symlink;
      return content;
    }
    content.state = pidfile_state::error;
    content.error = errno;
    return content;
  }
  if (!ours(fd.get())) {
    content.state = pidfile_state::not_ours;
    return content;
  }
  char line[80];
  size_t used = 0;
  // Short reads are joined until a newline, the end of the file or a full buffer.
  while (used < sizeof line - 1) {
    ssize_t n = read(fd.get(), line + used, sizeof line - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      content.state = pidfile_state::error;
      content.error = errno;
      return content;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (memchr(line, '\n', used) != nullptr) break;
  }
  std::string_view first(line, used);
  // Without a newline find gives npos and the whole text stays, so a file holding just "123" still
  // yields 123.
  first = first.substr(0, first.find('\n'));
  std::optional<pid_t> pid = parse_pid_line(first);
  if (!pid) {
    content.state = pidfile_state::no_pid;
    return content;
  }
  content.state = pidfile_state::found;
  content.pid = *pid;
  return content;
}

pidfile_write_result pidfile_write(const char* path, std::string_view text) {
  // Create it exclusively when it is not there, so that a failure can remove
  // exactly the file this call made and nothing else.
  bool created = true;
  int raw = open(path, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0644);
  if (raw < 0 && errno == EEXIST) {
    created = false;
    raw = open(path, O_WRONLY | kOpenFlags);
  }
  unique_fd fd(raw);
  if (fd.get() < 0) {
    int saved = errno;
    // With O_EXCL a symbolic link at the name fails with EEXIST, then ELOOP.
    if ((saved == ELOOP || saved == EEXIST) && is_symlink(path)) return pidfile_write_result::symlink;
    errno = saved;
    return pidfile_write_result::failed;
  }
  if (!ours(fd.get())) return pidfile_write_result::not_ours;

  auto fail = [&]() {
    int saved = errno;
    if (created) unlink(path);
    errno = saved;
    return pidfile_write_result::failed;
  };
  // Emptied only after the owner check, which O_TRUNC at the open would precede. Left untruncated,
  // "99" over "12345" would read as 99345.
  if (ftruncate(fd.get(), 0) != 0) return fail();
  if (!write_all(fd.get(), text)) return fail();
  // Closed by hand because a delayed write error may show only here.
  if (fd.close() != 0) return fail();
  return pidfile_write_result::written;
}

bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only probes; EPERM means the process exists but may not be
  // signalled.
  return kill(pid, 0) == 0 || errno == EPERM;
}
