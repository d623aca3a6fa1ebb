// do_acct: the accounting core of tolleth, then its capture loop for good.
#include <syslog.h>

#include "capture/tolleth.h"
#include "common/debug_log.h"
#include "common/flush.h"

void do_acct() {
  if (core_start() != 0) {
    sys_log(LOG_ERR, "out of memory");
    daemon_stop(0);
  }
  packet_loop();
}
