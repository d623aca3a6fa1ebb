#include "common/sys/event_loop.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

event_loop::event_loop() {
  sigemptyset(&handled_);
  watched_.reserve(8);
}

event_loop::~event_loop() = default;

void event_loop::refresh_signal_fd() {
  sigprocmask(SIG_BLOCK, &handled_, nullptr);
  // The descriptor held is changed in place; only the first call makes one.
  const int fd = signalfd(signal_fd_.get(), &handled_, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd >= 0 && fd != signal_fd_.get()) signal_fd_.reset(fd);
}

void event_loop::on_signal(int sig, std::function<void(int)> handler) {
  if (sig <= 0 || sig > 64) return;
  handlers_[sig] = std::move(handler);
  sigaddset(&handled_, sig);
  refresh_signal_fd();
  // An ignored signal is discarded before the signal descriptor could see
  // it, and SIG_IGN is inherited: a shell starts its background jobs with
  // SIGINT and SIGQUIT ignored.
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
  }
}

void event_loop::watch_fd(int fd, std::function<void()> on_readable) {
  unwatch_fd(fd);
  if (!dispatching_) prune();
  watched_.push_back({fd, std::move(on_readable)});
}

void event_loop::unwatch_fd(int fd) {
  // While dispatching, a callback may unwatch its own descriptor: mark it and
  // erase after the dispatch, so no running callback is destroyed.
  for (watched& w : watched_)
    if (w.fd == fd) w.fd = -1;
  if (!dispatching_) prune();
}

void event_loop::prune() {
  std::erase_if(watched_, [](const watched& w) { return w.fd < 0; });
}

void event_loop::stop(int code) {
  if (stopped_) return;
  stopped_ = true;
  stop_code_ = code;
}

int event_loop::drain_signals() {
  if (!signal_fd_.valid() || stopped_) return 0;
  int dispatched = 0;
  signalfd_siginfo info;
  while (!stopped_) {
    ssize_t n = read(signal_fd_.get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) break;
    int sig = static_cast<int>(info.ssi_signo);
    if (sig > 0 && sig <= 64 && handlers_[sig]) {
      handlers_[sig](sig);
      ++dispatched;
    }
  }
  return dispatched;
}

int event_loop::run_once(int timeout_ms) {
  if (stopped_) return 0;
  pollfds_.clear();
  pollfds_.push_back({signal_fd_.get(), POLLIN, 0});
  for (const watched& w : watched_) pollfds_.push_back({w.fd, POLLIN, 0});
  int ready = poll(pollfds_.data(), pollfds_.size(), timeout_ms);
  if (ready <= 0) return 0;
  int dispatched = 0;
  if (pollfds_[0].revents & POLLIN) dispatched += drain_signals();
  // A handler may have changed the watched set (a reopened capture); call
  // only descriptors that are still watched.
  for (size_t i = 1; i < pollfds_.size() && !stopped_; ++i) {
    if (!(pollfds_[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    int fd = pollfds_[i].fd;
    dispatching_ = true;
    for (size_t k = 0; k < watched_.size(); ++k)
      if (watched_[k].fd == fd) {
        watched_[k].on_readable();
        ++dispatched;
        break;
      }
    dispatching_ = false;
    prune();
  }
  return dispatched;
}

void restore_default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
}

event_loop& main_loop() {
  static event_loop loop;
  return loop;
}
