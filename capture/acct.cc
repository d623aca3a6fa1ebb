// do_acct: the accounting core of tolleth, then its capture loop for good.
#include <syslog.h>

#include "capture/capture.h"
#include "capture/tolleth.h"
#include "common/debug_log.h"
#include "common/event_loop.h"
#include "common/flush.h"

namespace {

// A capture file is read to its end, and that ends the run; a live capture
// is read whenever the loop finds its descriptor readable.
void packet_loop() {
  if (offline_file != nullptr) on_capture(read_capture_file());
  for (;;) {
    main_loop().run_once(CAPTURE_TIMEOUT_MS);
    // After the frames of one read, a reaped writer or resumed writing.
    flush_if_full();
  }
}

}  // namespace

void do_acct() {
  if (core_start() != 0) {
    sys_log(LOG_ERR, "out of memory");
    daemon_stop(0);
  }
  packet_loop();
}
