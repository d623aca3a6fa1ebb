// tollflow's signals, as events of the main loop, never in a handler:
//
// signal            action
// SIGALRM           alarm_handler: the one-second tick and the flush
// SIGCHLD           child_finished: reap the writer and dump children
// SIGHUP            reread_configuration: read the configuration again
// SIGINT, SIGTERM   the stop: the loop returns, then stop_collector
//                   (stop.h), status 0
// SIGIO, SIGPIPE,
// SIGUSR1, SIGUSR2  caught, nothing more
// SIGTTOU, SIGTTIN,
// SIGTSTP           ignored
#pragma once

// Registers the dispositions of the table above with the main loop.
// configuration is the record in force that core holds; SIGHUP replaces it.
#include "common/config/config.h"

class accounting_core;

void install_signals(accounting_core& core, config_ptr& configuration);

// SIGHUP: the configuration read again into configuration, the old record
// kept when the new one cannot be read (logged).
void reread_configuration(accounting_core& core, config_ptr& configuration);
