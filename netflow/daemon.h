// tollflow's part of the daemon layer (common/daemon.h): the configuration
// path, the debug log and the pid file.
#pragma once

#include "common/sys/daemon.h"
#include "netflow/options.h"

extern char conf_file[CONF_FILE_SIZE];  // absolute; read again on SIGHUP

// "/var/tmp/tollflow.pid": written at the start, with no check for another
// instance, and never removed.
extern daemon_pid_file pid_file;

// Opens the debug log conf names, unbuffered, for appending; false when it
// cannot be opened (errno tells why).
struct config;
bool open_debug_log(const config& conf);

// Writes the process id into the pid file; one that cannot be written is a
// warning, and the agent goes on.
void write_pid();
