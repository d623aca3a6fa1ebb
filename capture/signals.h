// tolleth's operator signals. Every handler here runs in the main loop: the
// signals are blocked and read from the loop's signal descriptor.
//
//   SIGHUP                 signal_debug: reread the configuration, reopen the capture
//   SIGINT, SIGTERM        the stop: the loop returns, then daemon_stop with
//                            the final flush
//   SIGABRT                signal_debug: reopen the capture (reopen_socket)
//   SIGUSR1                signal_debug: debug_level + 1
//   SIGUSR2                signal_debug: debug_level = 0
//   SIGALRM                alarm_handler: the one-second tick
//   SIGCHLD                child_finished: reap the writer and dump children
//   SIGCONT                signal_debug: the core's may_write = 1
//   SIGTSTP                signal_debug: the core's may_write = 0 (the process goes on)
//   SIGWINCH               signal_debug: log the revision strings
//   SIGSEGV, SIGBUS,       default action: a handler that returns would only
//   SIGFPE, SIGILL           repeat the fault
//   every other 1..63      signal_ignore: a debug line
// signal_setup and reopen_socket are declared in capture/tolleth.h.
#pragma once

#include "common/config/config.h"

class accounting_core;

extern const char* const rcs_revision_main_c;
extern const char* const rcs_revision_process_c;
extern const char* const rcs_revision_config_c;
extern const char* const rcs_revision_daemon_c;

// configuration: the record in force that core holds, which SIGHUP replaces.
void signal_debug(accounting_core& core, config_ptr& configuration, int sig);
void signal_ignore(int sig);

// Whether signal_setup leaves sig to its default action.
bool signal_keeps_default(int sig);
