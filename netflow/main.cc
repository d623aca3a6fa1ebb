// tollflow: the NetFlow collector (v5, v9 and IPFIX). main reads as the
// start-up sequence.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/base/agent_profile.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/flush/flush.h"
#include "common/flush/accounting_core.h"
#include "common/config/password_file.h"
#include "common/sys/privileges.h"
#include "common/base/version.h"
#include "netflow/collector.h"
#include "netflow/daemon.h"
#include "netflow/exporter_filter.h"
#include "netflow/exporter_stats.h"
#include "netflow/options.h"
#include "netflow/profile.h"
#include "netflow/sampler_rates.h"
#include "netflow/signals.h"
#include "netflow/stop.h"
#include "netflow/trace_log.h"

namespace {

constexpr const char* ABORTING = "Tollmark (NetFlow CISCO) network agent aborting\n";

// The aborting line; the status main ends with.
int aborting() {
  sys_log(LOG_INFO, "%s", ABORTING);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  use_agent_profile(tollflow_profile);
  // Asked for its version the agent does not start at all.
  if (wants_version(argc, argv)) {
    fputs(version_text("tollflow").c_str(), stdout);
    return 0;
  }
  // On a terminal the log lines show there too, until the agent detaches.
  sys_log_echo(terminal_echo_name("tollflow"));
  sys_log(LOG_INFO, "Tollmark (NetFlow CISCO) network agent started\n");
  app_file = argv[0];

  if (get_opt(argc, argv, "h", nullptr)) {
    print_usage(stdout, app_file);
    return 2;
  }
  char* conf_value = nullptr;
  get_opt(argc, argv, "c", &conf_value);
  char* level = nullptr;
  if (get_opt(argc, argv, "t", &level)) trace_level = parse_trace_level(level);
  char cwd[CONF_FILE_SIZE];
  const bool relative = conf_value != nullptr && conf_value[0] != '/';
  build_conf_file(conf_file, conf_value, relative ? getcwd(cwd, sizeof cwd) : nullptr);

  take_standard_descriptors();
  // The configuration and the debug log come before detaching: a start
  // that fails on them ends the command itself with status 1, its reason on
  // the terminal it was typed on.
  // The configuration record in force, this run's: the reread replaces it.
  config_ptr configuration;
  config_reading reading = read_config(conf_file, reader_flavor::tollflow);
  log_config_messages(reading);
  if (!reading.record) {
    sys_log(LOG_ERR, "error reading config file %s: %s\n", conf_file, reading.reason.c_str());
    return aborting();
  }
  configuration = take_config_reading(std::move(reading), configuration.get());
  const config& conf = *configuration;
  log_password_file_warning(conf_file, !conf.mysqlpassword.empty());
  if (!open_debug_log(conf)) {
    sys_log(LOG_ERR, "error opening debug file %s: %m\n", conf.debugname.c_str());
    return aborting();
  }

  // The socket too: a port that is taken, or below 1024 without the right
  // to it, is a reason to be seen where the agent was started. Its fatal
  // trace ends the start with status 1, without the aborting line.
  if (!open_collector_socket(conf)) return 1;
  // Root is needed no further once the socket is bound; a port below 1024
  // keeps the right to bind it. A duser that names nobody is seen here too.
  const bool low_port = (static_cast<unsigned>(conf.port) & 0xFFFFu) < 1024;
  const int switched = low_port ? switch_to_daemon_user(conf, {CAP_NET_BIND_SERVICE})
                                : switch_to_daemon_user(conf, {});
  if (switched != 0) return aborting();
  // Started by process 1 (init), the agent neither detaches nor takes other
  // standard descriptors; the detached agent stays in the session it was
  // started in, its terminal's signals reaching it as before.
  if (mode_daemon != 0 && getppid() != 1 && daemon_detach(detach_session::keep) != 0) return aborting();
  // The agent's traffic table: every datagram, flush and child of this run
  // works on it.
  record_table table;
  // Its accounting core: the flush, its children and the clock, over the table.
  accounting_core core(table, configuration);
  install_signals(core, configuration);

  install_exporter_metrics(core);
  flow_samplers.load(sampling_state_path(*configuration));
  core_start(core);

  main_init(core);
  trace_log(3, "main", "support NetFlow version %d", 5);
  trace_log(3, "main", "support NetFlow version %d", 9);
  trace_log(3, "main", "support IPFIX (NetFlow version %d)", 10);
  trace_log(3, "main", "support sFlow version %d", 5);
  trace_log(3, "main", "listening port %d", configuration->port);
  if (sflow_listening_port() != 0) trace_log(3, "main", "listening sFlow port %d", sflow_listening_port());
  if (configuration->exporters.empty()) warn_without_exporter_list(configuration->port);
  write_pid();
  // A fatal trace from here on still writes what was counted.
  return stop_collector(core, receive_loop());
}
