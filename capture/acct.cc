// do_acct: the accounting core of tolleth, then its capture loop for good.
#include <syslog.h>

#include "capture/capture.h"
#include "capture/tolleth.h"
#include "common/sys/daemon.h"
#include "common/base/debug_log.h"
#include "common/sys/event_loop.h"
#include "common/flush/flush.h"

namespace {

// A capture file is read to its end, and that ends the run; a live capture
// is read whenever the loop finds its descriptor readable. After the frames
// of one read, a reaped writer or resumed writing may flush a full table.
void packet_loop(accounting_core& core) {
  if (offline_file != nullptr) on_capture(read_capture_file());
  daemon_run(main_loop(), CAPTURE_TIMEOUT_MS, [&core] { flush_if_full(core); });
}

}  // namespace

void do_acct(accounting_core& core) {
  core_start(core);
  packet_loop(core);
}
