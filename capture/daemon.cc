#include "capture/daemon.h"

#include <syslog.h>

#include "capture/tolleth.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"

daemon_pid_file pid_file{"/var/run/tolleth.pid"};
bool (*daemon_final_flush)(accounting_core& core) = write_log_final;
bool capture_file_complete = true;

int daemon_stop(accounting_core& core, int sig) {
  DBG(DBG_STATE, "entering daemon_stop\n");
  // What the kernel already holds goes out with the final flush.
  drain_capture();
  bool all_written = daemon_final_flush(core);
  DBG(DBG_STATE, "wrote final log\n");
  // A run on a capture file has no pid file; the live agent's, if one runs
  // beside it, is not this process's to remove.
  pid_file.remove();
  DBG(DBG_STATE, "unlinked PID_FILE\n");
  sys_log(LOG_INFO, "net accounting daemon terminating (%d)\n", sig);
  DBG(DBG_STATE, "did syslog message\n");
  exit_capture();
  DBG(DBG_STATE, "cleaned up capture\n");
  sys_closelog();
  DBG(DBG_STATE, "closed syslog\n");
  dbg_file().close();
  // The live agent ends with 1 from every stop; a run over a capture file
  // tells by its status whether every record was written.
  if (offline_file != nullptr) return all_written && capture_file_complete ? 0 : 1;
  return 1;
}

void on_capture(capture_event what) {
  switch (what) {
    case capture_event::ready:
      return;
    case capture_event::open_failed:
    case capture_event::read_failed:
      capture_file_complete = false;
      break;
    case capture_event::no_device:
    case capture_event::file_ended:
      break;
  }
  main_loop().stop(0);
}
