#include <gtest/gtest.h>
#include <signal.h>

#include "common/sys/event_loop.h"

namespace {

// A shell's background job inherits SIGINT ignored; the loop must still see
// the operator's Ctrl-C or kill -INT.
TEST(EventLoopSignals, InheritedIgnoreDoesNotSwallowAHandledSignal) {
  signal(SIGUSR2, SIG_IGN);
  event_loop loop;
  int seen = 0;
  loop.on_signal(SIGUSR2, [&](int sig) { seen = sig; });
  raise(SIGUSR2);
  EXPECT_EQ(loop.drain_signals(), 1);
  EXPECT_EQ(seen, SIGUSR2);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
