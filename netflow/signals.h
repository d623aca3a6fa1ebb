// tollflow's signals, as events of the main loop, never in a handler:
//
// signal            action
// SIGALRM           alarm_handler: the one-second tick and the flush
// SIGCHLD           child_finished: reap the writer and dump children
// SIGHUP            flag_restart: read the configuration again
// SIGINT, SIGTERM   flag_exit: the stop (stop.h), status 0
// SIGIO, SIGPIPE,
// SIGUSR1, SIGUSR2  caught, nothing more
// SIGTTOU, SIGTTIN,
// SIGTSTP           ignored
#pragma once

#include <csignal>

extern volatile sig_atomic_t flag_exit;
extern volatile sig_atomic_t flag_restart;

// Registers the dispositions of the table above with the main loop.
void install_signals();

// What the signals asked for: the stop, or a reread (keeping the old
// record when the new one cannot be read).
void sig_handle();
