#include "capture/signals.h"

#include <signal.h>
#include <syslog.h>

#include <string>
#include <utility>

#include "capture/conntrack.h"
#include "capture/tolleth.h"
#include "common/flush/children.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"

const char* const rcs_revision_main_c = "$Revision: 1.15 $";
const char* const rcs_revision_process_c = "$Revision: 1.8 $";
const char* const rcs_revision_config_c = "$Revision: 1.14 $";
const char* const rcs_revision_daemon_c = "$Revision: 1.8 $";

namespace {

// SIGHUP: the new record replaces the old one only once it has been read
// and has a device to capture on; otherwise the agent goes on with what it
// had, capture, debug level and line list included, since only a record it
// takes brings its level and lines with it.
void reread_config(accounting_core& core, config_ptr& configuration) {
  DBG(DBG_STATE, "received SIGHUP, rereading config\n");
  config_reading reading;
  if (fname != nullptr) {
    reading = read_config(fname, reader_flavor::tolleth);
    log_config_messages(reading);
    if (!reading.record) sys_log(LOG_ERR, "error reading config file %s: %s\n", fname, reading.reason.c_str());
  }
  if (reading.record && reading.record->promisc.empty()) {
    sys_log(LOG_ERR, "no capture device configured (no \"device\" line in %s)\n", fname);
    reading.record.reset();
  }
  if (!reading.record) {
    sys_log(LOG_ERR, "rereading %s failed, keeping the previous configuration\n",
            fname != nullptr ? fname : "the configuration");
    return;
  }
  config_ptr fresh = take_config_reading(std::move(reading), configuration.get());
  std::string device = fresh->promisc.front().name;
  const uint32_t previous_masqif = core.conf().masqif;
  // The old handle's frames are read under the configuration they came in with.
  on_capture(reopen_capture(std::move(device), [&] {
    configuration = std::move(fresh);
    core.follow_config();
  }));
  // The mappings are those of one external address.
  if (offline_file == nullptr && configuration && configuration->masqif != previous_masqif)
    start_nat_source(configuration->masqif);
}

}  // namespace

bool signal_keeps_default(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
      return true;
    default: {
      // The C library keeps a few real-time numbers for itself.
      sigset_t probe;
      sigemptyset(&probe);
      return sigaddset(&probe, sig) != 0;
    }
  }
}

void signal_setup(accounting_core& core, config_ptr& configuration) {
  event_loop& loop = main_loop();
  for (int sig = 1; sig <= 63; ++sig)
    if (!signal_keeps_default(sig)) loop.on_signal(sig, signal_ignore);
  // The stop runs once the loop has returned (daemon_stop).
  loop.on_signal(SIGINT, [&loop](int sig) { loop.stop(sig); });
  loop.on_signal(SIGTERM, [&loop](int sig) { loop.stop(sig); });
  loop.on_signal(SIGALRM, [&core](int sig) { alarm_handler(core, sig); });
  loop.on_signal(SIGCHLD, [&core](int sig) { child_finished(core, sig); });
  for (int sig : {SIGUSR1, SIGUSR2, SIGWINCH, SIGABRT, SIGTSTP, SIGCONT, SIGHUP})
    loop.on_signal(sig, [&core, &configuration](int number) { signal_debug(core, configuration, number); });
}

void signal_debug(accounting_core& core, config_ptr& configuration, int sig) {
  DBG(DBG_SIG, "got signal %d, handling\n", sig);
  switch (sig) {
    case SIGUSR1:
      ++debug_level();
      break;
    case SIGUSR2:
      sys_log(LOG_DEBUG, "turning off debugging\n");
      debug_level() = 0;
      break;
    case SIGWINCH:
      sys_log(LOG_DEBUG, "tolleth, revisions:\n%s\n%s\n%s\n%s\n", rcs_revision_main_c,
              rcs_revision_process_c, rcs_revision_config_c, rcs_revision_daemon_c);
      break;
    case SIGTSTP:
      DBG(DBG_STATE, "received SIGTSTP\n");
      core.flush.may_write = 0;
      break;
    case SIGCONT:
      DBG(DBG_STATE, "received SIGCONT\n");
      core.flush.may_write = 1;
      break;
    case SIGABRT:
      DBG(DBG_STATE, "reopening socket\n");
      reopen_socket(core);
      break;
    case SIGHUP:
      reread_config(core, configuration);
      break;
    default:
      DBG(DBG_SIG, "signal_debug received signal %d, this can't happen\n", sig);
      sys_log(LOG_INFO, "signal_debug received signal %d, this can't happen\n", sig);
      break;
  }
}

void signal_ignore(int sig) { DBG(DBG_SIG, "got signal %d, ignoring\n", sig); }

// No flush can come between the two handles: every handler runs in the one
// loop. The table is not held busy either, since the old handle's frames go
// into it during the hand-over.
void reopen_socket(const accounting_core& core) { on_capture(reopen_capture(core.conf().promisc.front().name, {})); }
