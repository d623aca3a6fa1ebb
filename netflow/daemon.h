// tollflow as a daemon: detaching, the configuration path, the debug log
// and the pid file.
#pragma once

#include "netflow/options.h"

extern char conf_file[CONF_FILE_SIZE];  // absolute; read again on SIGHUP
extern char pid_file[CONF_FILE_SIZE];

// Detaches unless the parent is process 1: the standard descriptors go to
// /dev/null, then the parent exits 0. Returns 0, or 1 when the fork failed
// (logged; the caller aborts).
int detach();

// Points standard input, output and error that are closed at /dev/null, so
// that the debug log, opened before detaching, never takes one of them (the
// detach closes all three).
void take_standard_descriptors();

// Opens the debug log named by the configuration, unbuffered, for appending;
// false when it cannot be opened (errno tells why).
bool open_debug_log();

// Writes the process id into pid_file without following a symbolic link.
void write_pid();
