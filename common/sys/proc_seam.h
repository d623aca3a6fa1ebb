// The system calls under the flush and its children: fork, waitpid, pipe
// ends, kill, the alarm and the system clock. The agents use the real ones; unit
// tests swap single entries to drive handshakes, exit statuses and the clock
// without processes or waiting.
#pragma once

#include <sys/types.h>

#include <ctime>

struct proc_ops {
  pid_t (*fork)();
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*pipe)(int fds[2]);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  unsigned (*sleep)(unsigned seconds);
  unsigned (*alarm)(unsigned seconds);
  time_t (*system_time)();
  // Waits at most timeout_ms for a child to end (a SIGCHLD); returns at
  // once when one is already pending. Spurious returns are fine: the caller
  // reaps and looks again.
  void (*wait_for_child)(int timeout_ms);
  int (*kill)(pid_t pid, int sig);
};

// The entries in use: one set for the process, as its system calls are;
// tests swap entries of it.
proc_ops& proc();

// The real calls, for tests that put an entry back.
const proc_ops& real_proc_ops();
