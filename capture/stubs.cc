// Pieces of tolleth that are not built yet. Each says so plainly in the log
// instead of pretending to work; they leave this file as they are built.
#include <syslog.h>

#include <csignal>

#include "capture/tolleth.h"
#include "common/debug_log.h"
#include "common/event_loop.h"
#include "common/flush.h"

// Only the stop is wired so far: SIGINT and SIGTERM reach daemon_stop as
// events of the loop.
void signal_setup() {
  main_loop().on_signal(SIGINT, [](int sig) { daemon_stop(sig); });
  main_loop().on_signal(SIGTERM, [](int sig) { daemon_stop(sig); });
  sys_log(LOG_ERR, "operator signals not built yet: only SIGINT and SIGTERM are handled\n");
}
void reopen_socket() {}

void do_acct() {
  if (core_start() != 0) {
    sys_log(LOG_ERR, "out of memory");
    daemon_stop(0);
  }
  running = 1;
  packet_loop();
}
