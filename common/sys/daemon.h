// The life as a daemon that both agents share: the descriptors an agent
// leaves behind when it detaches, the detaching itself, the pid file, and the
// loop that runs until one of its events asks for the stop. Signals are
// events of that loop (event_loop.h); an agent's stop is an ordinary function
// that main calls once the loop has returned, so no exit() sits below main
// and this layer. What differs between the agents (a new session or not, a
// pid file that keeps a second instance away or one that is only written) is
// the caller's choice; the messages stay each agent's, as their callers log
// them.
//
// The order of a start, in both agents: what only root may open (the
// capture, the socket) before detaching, so that a start that cannot ends
// where it was typed; the switch to duser (privileges.h) once it is open.
#pragma once

#include <functional>

#include "common/sys/event_loop.h"

// Every descriptor from 3 up: what an agent that will detach inherited.
void close_inherited_descriptors();

// Points standard input, output and error that are closed at /dev/null, so
// that no file or socket the agent opens takes one of them.
void take_standard_descriptors();

// Whether the detached agent leaves the session and process group it was
// started in (setsid), so that no signal of that terminal reaches it.
enum class detach_session { leave, keep };

// Forks; the parent ends at once with status 0. The child's standard
// input, output and error are /dev/null, its log lines no longer show on the
// terminal, the system log is closed (the caller opens it again as it
// likes), and with detach_session::leave it is in a session of its own.
// Returns 0 in the child; -1 when the fork fails, after logging
// "couldn't fork: %m\n" at LOG_ERR (the caller aborts the start).
int daemon_detach(detach_session session);

// A pid file of the agent at a fixed path, never followed as a symbolic link
// nor read or written unless it is a regular file of ours (pidfile.h).
class daemon_pid_file {
 public:
  explicit daemon_pid_file(const char* path) : path_(path) {}
  ~daemon_pid_file() { forget(); }
  daemon_pid_file(const daemon_pid_file&) = delete;
  daemon_pid_file& operator=(const daemon_pid_file&) = delete;

  const char* path() const { return path_; }
  // Uses path from now on, forgetting what was written (tests).
  void use_path(const char* path) {
    forget();
    path_ = path;
  }

  // The check that keeps a second instance away, then the pid written as
  // "%d\n". 1: the agent may run; 0: another instance is alive (or the
  // recorded pid is in use); -1: the file cannot be used (a symbolic link or
  // a file not of ours at the name, or it cannot be read or written). Each
  // outcome is logged.
  int claim();

  // The pid written as "%d", with no check for another instance. False,
  // errno telling why (ELOOP for a symbolic link, EPERM for a file not of
  // ours), when it cannot be; nothing is logged.
  bool write_unchecked();

  // Whether claim wrote the file: only then does remove remove it.
  bool written() const { return written_; }

  // Removes the file claim wrote; an agent that may no longer remove it (it
  // left root, /var/run is root's) empties it instead.
  void remove();

 private:
  void forget();

  const char* path_;
  bool written_ = false;
  // The file as written, open, so that it can be emptied at the stop.
  int fd_ = -1;
};

// Runs loop until one of its events asks for the stop (event_loop::stop):
// each round waits at most timeout_ms (-1: no limit) and dispatches, then
// after_round does the agent's work between rounds, unless the stop came.
// Returns the code the stop was asked with; at once when it was asked
// before.
int daemon_run(event_loop& loop, int timeout_ms, const std::function<void()>& after_round);
