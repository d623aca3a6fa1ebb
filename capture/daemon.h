// tolleth's part of the daemon layer (common/daemon.h): its pid file, which
// keeps a second instance away, daemon_stop, the one way the running agent
// ends, and on_capture, which decides what follows what the capture reports.
// (daemon_stop and on_capture are declared in capture/tolleth.h.)
#pragma once

#include "common/sys/daemon.h"
#include "common/flush/accounting_core.h"

// "/var/run/tolleth.pid"; tests point it elsewhere (use_path).
extern daemon_pid_file pid_file;

// The final flush of the stop; a seam so that tests can choose its outcome.
extern bool (*daemon_final_flush)(accounting_core& core);

// False once a capture file could not be opened or read to its end
// (tolleth -r then ends with status 1 even when every record was written).
extern bool capture_file_complete;
