// tollflow's life after the command line: detaching, the signals as events
// of the main loop, the UDP socket, the receive batches, the pid file, and
// the stop that writes every record.
//
// signal            action (in the main loop, never in a handler)
// SIGALRM           alarm_handler: the one-second tick and the flush
// SIGCHLD           child_finished: reap the writer and dump children
// SIGHUP            flag_restart: read the configuration again
// SIGINT, SIGTERM   flag_exit: final flush, then exit 0
// SIGIO, SIGPIPE,
// SIGUSR1, SIGUSR2  caught, nothing more
// SIGTTOU, SIGTTIN,
// SIGTSTP           ignored
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "netflow/options.h"

extern char conf_file[CONF_FILE_SIZE];
extern char pid_file[CONF_FILE_SIZE];
extern int sock;
extern volatile sig_atomic_t flag_exit;
extern volatile sig_atomic_t flag_restart;

// Detaches unless the parent is process 1: the standard descriptors go to
// /dev/null, then the parent exits 0. Returns 0, or 1 when the fork failed
// (logged; the caller aborts).
int detach();

// Registers the dispositions of the table above with the main loop.
void install_signals();

// Opens the debug log named by the configuration, unbuffered, for appending;
// false when it cannot be opened (errno tells why).
bool open_debug_log();

// Creates the socket bound to the wildcard address and the low 16 bits of
// the configured port, with a large receive buffer; failures are fatal traces.
void main_init();

// Writes the process id into pid_file without following a symbolic link.
void write_pid();

// Hands one received datagram (length bytes, from addr in network byte
// order) to conversion, sequence tracking and accounting.
void process_datagram(const unsigned char* data, size_t length, uint32_t addr);

// Receives what the socket holds, in batches, until it would block or the
// round is full (signals and the tick are not kept waiting).
void receive_ready();

// What the signals asked for: reread (keeping the old record when the new
// one cannot be read) or stop.
void sig_handle();

// Runs the main loop for good.
[[noreturn]] void receive_loop();

// The size the kernel gave the receive buffer, for the logs and the tests.
int receive_buffer_size();
