// tolleth: the Ethernet capture agent. Its start-up, step by step; every
// failure before the agent runs ends it with status 1.
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "capture/capture.h"
#include "capture/conntrack.h"
#include "capture/daemon.h"
#include "capture/dumpfile.h"
#include "capture/options.h"
#include "capture/profile.h"
#include "capture/tolleth.h"
#include "common/base/agent_profile.h"
#include "common/config/config.h"
#include "common/sys/daemon.h"
#include "common/flush/accounting_core.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"
#include "common/config/password_file.h"
#include "common/sys/privileges.h"

namespace {

// What a live capture needs beyond an ordinary user: packet sockets
// (CAP_NET_RAW) and the connection tracking table over netlink
// (CAP_NET_ADMIN).
constexpr std::initializer_list<cap_value_t> CAPTURE_CAPABILITIES = {CAP_NET_RAW, CAP_NET_ADMIN};

void open_system_log() { sys_openlog("tolleth", 0, LOG_DAEMON); }

// The aborting line; the status main ends with.
int abort_start() {
  sys_log(LOG_INFO, "Tollmark (Ethernet) network agent aborting\n");
  return 1;
}

__attribute__((format(printf, 1, 2))) int abort_start(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sys_vlog(LOG_ERR, fmt, ap);
  va_end(ap);
  return abort_start();
}

}  // namespace

int main(int argc, char* argv[]) {
  use_agent_profile(tolleth_profile);
  progname = argv[0];
  // In the foreground on a terminal the log lines show there too, until the
  // agent detaches.
  sys_log_echo(terminal_echo_name("tolleth"));
  if (std::optional<int> status = process_options(argc, argv)) return *status;
  // A capture file is run as a command, not a daemon: it stays in the
  // foreground and needs no pid file, so it can run beside the live agent.
  const bool live = offline_file == nullptr;
  const bool detaching = live && !debug_foreground && detach_wanted;
  if (detaching) close_inherited_descriptors();
  // A capture file is read like any file: only the live capture needs root,
  // or the capabilities a service unit gives the package's user.
  if (live && geteuid() != 0 && !holds_capabilities(CAPTURE_CAPABILITIES)) {
    // The system log is not open yet: this line carries the default ident.
    sys_log(LOG_ERR, "must be superuser to run tolleth\n");
    return 1;
  }

  open_system_log();
  sys_log(LOG_INFO, "Tollmark (Ethernet) network agent started");

  // The configuration record in force, this run's: the reread replaces it.
  config_ptr configuration;
  config_reading reading = read_config(fname, reader_flavor::tolleth);
  log_config_messages(reading);
  if (!reading.record) return abort_start("error reading config file %s: %s\n", fname, reading.reason.c_str());
  configuration = take_config_reading(std::move(reading), configuration.get());
  const config& conf = *configuration;
  log_password_file_warning(fname, !conf.mysqlpassword.empty());
  // Without a device the capture loop would have nothing to read from.
  if (check_capture_device(conf) != 0) return abort_start();

  save_dumpfile(conf.dumpname.c_str());

  // The capture opens before the agent detaches, so that a device that
  // cannot be opened ends the command itself with status 1 and its reason.
  if (open_capture(conf) != capture_event::ready) return abort_start();
  if (live && check_daemon_user(conf) != 0) return abort_start();
  if (detaching) {
    if (daemon_detach(detach_session::leave) < 0) return abort_start();
    open_system_log();
    sys_log(LOG_INFO, "Tollmark (Ethernet) network agent forked\n");
  }

  if (!dbg_file().open(conf.debugname.c_str()))
    return abort_start("error opening debug file %s: %m\n", conf.debugname.c_str());

  if (live) {
    int pid_check = pid_file.claim();
    if (pid_check == 0) {
      sys_log(LOG_ERR, "daemon already running or stale pid-file\n");
      return 1;
    }
    // Without its pid file nothing would keep a second agent from counting
    // the same traffic twice; the refusal is logged already.
    if (pid_check < 0) return abort_start();
    // Root is needed no further: the capture is open and the pid file written.
    // A reopen and the connection tracking dump still need these two.
    if (switch_to_daemon_user(conf, CAPTURE_CAPABILITIES) != 0) {
      pid_file.remove();
      return abort_start();
    }
  }

  // The agent's traffic table: every frame, flush and child of this run
  // works on it.
  record_table table;
  // Its accounting core: the flush, its children and the clock, over the table.
  accounting_core core(table, configuration);
  signal_setup(core, configuration);
  if (live) start_nat_source(configuration->masqif);
  on_capture(init_capture(core));
  if (!main_loop().stopped()) do_acct(core);
  // Every way the agent ends comes back here: a stop signal, or a capture
  // that cannot go on.
  return daemon_stop(core, main_loop().stop_code());
}
