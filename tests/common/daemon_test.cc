#include "common/sys/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "common/sys/event_loop.h"
#include "tests/support/temp_path.h"

namespace {

// Lets go of signals the test left pending: discarded, not delivered.
void unblock(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : sigs) {
    sigaddset(&set, sig);
    signal(sig, SIG_IGN);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  for (int sig : sigs) signal(sig, SIG_DFL);
}

// A stop asked for inside a callback ends the dispatch there, as the agent
// once ended inside that callback: the signals behind it and the descriptors
// are not dispatched, and the loop returns at once from then on.
TEST(DaemonStop, EndsTheDispatchWhereItWasAsked) {
  event_loop loop;
  int later = 0;
  int readable = 0;
  loop.on_signal(SIGUSR1, [&](int sig) { loop.stop(sig); });
  loop.on_signal(SIGUSR2, [&](int) { ++later; });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  loop.watch_fd(fds[0], [&] { ++readable; });
  // The signal descriptor gives the lower number first.
  raise(SIGUSR2);
  raise(SIGUSR1);
  EXPECT_EQ(loop.run_once(1000), 1);
  EXPECT_TRUE(loop.stopped());
  EXPECT_EQ(loop.stop_code(), SIGUSR1);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(readable, 0);
  // The first code counts; nothing is dispatched any more.
  loop.stop(1);
  EXPECT_EQ(loop.stop_code(), SIGUSR1);
  EXPECT_EQ(loop.run_once(1000), 0);
  EXPECT_EQ(loop.drain_signals(), 0);
  int rounds = 0;
  EXPECT_EQ(daemon_run(loop, 1000, [&] { ++rounds; }), SIGUSR1);
  EXPECT_EQ(rounds, 0);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(readable, 0);
  close(fds[0]);
  close(fds[1]);
  unblock({SIGUSR1, SIGUSR2});
}

TEST(DaemonStop, RunGoesOnRoundByRoundUntilAnEventAsks) {
  event_loop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  int reads = 0;
  int rounds = 0;
  loop.watch_fd(fds[0], [&] {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    if (++reads == 3) loop.stop(7);
  });
  EXPECT_EQ(daemon_run(loop, 1000, [&] { ++rounds; }), 7);
  EXPECT_EQ(reads, 3);
  // No round's work after the event that asked for the stop.
  EXPECT_EQ(rounds, 2);
  close(fds[0]);
  close(fds[1]);
}

// The parent of the fork ends with status 0 at once; the detached process
// has /dev/null as its standard descriptors, and a session of its own only
// when asked (tolleth leaves its session, tollflow keeps it).
TEST(DaemonDetach, ParentEndsAndTheChildIsDetachedAsAsked) {
  struct stat null_st {};
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  for (detach_session session : {detach_session::leave, detach_session::keep}) {
    SCOPED_TRACE(session == detach_session::leave ? "leave" : "keep");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      close(report[0]);
      if (daemon_detach(session) != 0) _exit(3);
      // The detached process.
      char line[64];
      bool null_out = true;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        null_out = null_out && fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev;
      }
      int n = snprintf(line, sizeof line, "%d %d\n", getsid(0) == getpid() ? 1 : 0, null_out ? 1 : 0);
      (void)!write(report[1], line, static_cast<size_t>(n));
      _exit(0);
    }
    close(report[1]);
    int status = -1;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string got;
    char buf[64];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(report[0]);
    EXPECT_EQ(got, session == detach_session::leave ? "1 1\n" : "0 1\n");
  }
}

// tollflow's pid file: the pid alone, no line end, and never through a
// planted link.
TEST(DaemonPidFile, UncheckedWriteHoldsThePidAndRefusesALink) {
  std::string dir_text = test_support::temp_template("tollmark-daemon.XXXXXX");
  ASSERT_NE(mkdtemp(dir_text.data()), nullptr);
  const std::string path = dir_text + "/tollflow.pid";
  const std::string target = dir_text + "/precious";
  daemon_pid_file file(path.c_str());
  ASSERT_TRUE(file.write_unchecked());
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(), std::to_string(getpid()));
  // Written without the check, it is not the stop's to remove.
  EXPECT_FALSE(file.written());
  file.remove();
  EXPECT_EQ(access(path.c_str(), F_OK), 0);

  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(file.write_unchecked());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  unlink(path.c_str());
  rmdir(dir_text.c_str());
}

}  // namespace
