#include "common/flush.h"

#include <syslog.h>

#include "common/debug_log.h"

int may_write = 0;
volatile sig_atomic_t writing = 0;
volatile sig_atomic_t dumping = 0;
int err_delay = 0;
int max_err_delay = 0;
int running = 0;
bool offline_clock = false;

// Not built yet: the flush cycle arrives with the writer and dump children.
int core_start() {
  sys_log(LOG_ERR, "accounting core not built yet: traffic is not flushed\n");
  return 0;
}

void alarm_handler(int) {}

void write_log(int) { sys_log(LOG_ERR, "write_log not built yet: records are not written\n"); }

bool write_log_final() {
  write_log(1);
  return false;
}
