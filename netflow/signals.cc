/*
 * Ties the process's signals to the daemon's work through callbacks on the main loop, and carries
 * out the configuration reread that SIGHUP asks for. The callbacks hold core and configuration by
 * reference, so both must outlive the loop's use of them.
 */
#include "netflow/signals.h"

#include <csignal>
#include <string>
#include <utility>

#include "common/config/config.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"
#include "netflow/collector.h"
#include "netflow/daemon.h"
#include "netflow/exporter_filter.h"
#include "netflow/exporter_stats.h"
#include "netflow/trace_log.h"

void install_signals(accounting_core& core, config_ptr& configuration) {
  event_loop& loop = main_loop();
  loop.on_signal(SIGCHLD, [&core](int sig) { child_finished(core, sig); });
  loop.on_signal(SIGALRM, [&core](int sig) {
    alarm_handler(core, sig);
    exporter_stats_after_tick(core.table.now, core.conf());
  });
  loop.on_signal(SIGHUP, [&core, &configuration](int) { reread_configuration(core, configuration); });
  // The stop runs once the loop has returned, with status 0.
  for (int sig : {SIGINT, SIGTERM}) loop.on_signal(sig, [&loop](int) { loop.stop(0); });
  // Left at their defaults, SIGPIPE, SIGUSR1 and SIGUSR2 would end the process.
  for (int sig : {SIGIO, SIGPIPE, SIGUSR1, SIGUSR2}) loop.on_signal(sig, [](int) {});
  for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_IGN);
}

void reread_configuration(accounting_core& core, config_ptr& configuration) {
  config_reading reading = read_config(conf_file, reader_flavor::tollflow);
  // Logged before the check, so a failed reading's messages appear too.
  log_config_messages(reading);
  if (!reading.record) {
    trace_log(1, "main", "error reading config file `%s': %s, keeping the previous configuration", conf_file,
              reading.reason.c_str());
    return;
  }
  // A reread that drops the list opens the port to every host again.
  const bool listed = configuration && !configuration->exporters.empty();
  // The old record is still held while take_config_reading looks at it; listed had to be taken
  // before this replaces it.
  configuration = take_config_reading(std::move(reading), configuration.get());
  core.follow_config();
  if (listed && configuration->exporters.empty()) warn_without_exporter_list(listening_port());
}
