// One loop per agent: the signals it handles are blocked and read from a
// signalfd, so every action (tick, flush, reaping, reread, stop) runs here in
// the main flow and never inside a signal handler.
#pragma once

#include <poll.h>
#include <signal.h>

#include <functional>
#include <vector>

#include "common/base/unique_fd.h"

class event_loop {
 public:
  event_loop();
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Handles sig in the loop from now on: the signal is blocked and read from
  // the signal descriptor. Set up before the loop runs; not on the per-frame path.
  void on_signal(int sig, std::function<void(int)> handler);
  // Calls on_readable whenever fd is readable.
  void watch_fd(int fd, std::function<void()> on_readable);
  void unwatch_fd(int fd);

  // Waits at most timeout_ms (-1: no limit) for a descriptor or a signal and
  // dispatches what arrived. Signals are dispatched before descriptors.
  // Returns the number of events dispatched, 0 on time-out.
  int run_once(int timeout_ms);

  // Dispatches the signals already pending without waiting.
  int drain_signals();

  // Asks the loop to stop, with code (what the agent's stop is told: a
  // signal number, or a status): the loop dispatches nothing after the
  // callback that asked, and run_once and drain_signals return at once from
  // then on, as the agent once ended inside that callback. The first code
  // asked with is kept.
  void stop(int code);
  bool stopped() const { return stopped_; }
  int stop_code() const { return stop_code_; }

 private:
  struct watched {
    int fd;
    std::function<void()> on_readable;
  };
  void refresh_signal_fd();
  void prune();

  bool dispatching_ = false;
  bool stopped_ = false;
  int stop_code_ = 0;

  sigset_t handled_{};
  unique_fd signal_fd_;  // the signalfd, from the first handled signal on
  std::function<void(int)> handlers_[65];
  std::vector<watched> watched_;
  std::vector<pollfd> pollfds_;
};

// The agent's one loop (each program has one).
event_loop& main_loop();

// For a child after fork: default dispositions for every signal and an empty
// signal mask, so that it ends on a stop signal like any process.
void restore_default_signals();
