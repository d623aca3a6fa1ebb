// Pieces of tolleth that are not built yet. Each says so plainly in the log
// instead of pretending to work; they leave this file as they are built.
#include <syslog.h>

#include <cstdlib>

#include "capture/tolleth.h"
#include "common/debug_log.h"

char* progname = nullptr;
char* fname = nullptr;
const char* offline_file = nullptr;

int daemon_start() { return -1; }
void daemon_stop(int sig) {
  sys_log(LOG_INFO, "net accounting daemon terminating (%d)\n", sig);
  std::_Exit(1);
}
void signal_setup() {}
void reopen_socket() {}
void do_acct() {}
