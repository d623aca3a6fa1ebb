#include "netflow/signals.h"

#include <string>
#include <utility>

#include "common/config/config.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"
#include "netflow/collector.h"
#include "netflow/daemon.h"
#include "netflow/exporter_filter.h"
#include "netflow/exporter_stats.h"
#include "netflow/stop.h"
#include "netflow/trace_log.h"

volatile sig_atomic_t flag_exit = 0;
volatile sig_atomic_t flag_restart = 0;

namespace {

void sig_handler(int sig) {
  switch (sig) {
    case SIGHUP: flag_restart = 1; break;
    case SIGINT:
    case SIGTERM: flag_exit = 1; break;
    case SIGALRM:
      alarm_handler(sig);
      exporter_stats_after_tick();
      break;
    case SIGCHLD: child_finished(sig); break;
    default: break;
  }
  sig_handle();
}

}  // namespace

void install_signals() {
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGIO, SIGPIPE, SIGUSR1, SIGUSR2})
    main_loop().on_signal(sig, sig_handler);
  for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_IGN);
}

void sig_handle() {
  if (flag_exit) stop_collector();
  if (flag_restart) {
    std::string reason;
    config_ptr fresh = read_config(conf_file, reader_flavor::tollflow, &reason);
    if (fresh) {
      // A reread that drops the list opens the port to every host again.
      const bool listed = cfg && !cfg->exporters.empty();
      cfg = std::move(fresh);
      if (listed && cfg->exporters.empty()) warn_without_exporter_list(listening_port());
    } else
      __trace(1, "main", "error reading config file `%s': %s, keeping the previous configuration", conf_file,
              reason.c_str());
    flag_restart = 0;
  }
}
