// The map of tolleth: what each of its files offers to the others.
#pragma once

#include <cstdint>

// main.cc / options.cc: command line and start-up.
extern char* progname;
extern char* fname;            // configuration path; read again on SIGHUP
extern const char* offline_file;  // -r FILE: frames come from a capture file, or null

// daemon.cc: detaching and the one way the agent ends.
int daemon_start();
[[noreturn]] void daemon_stop(int sig);

// capture.cc: the capture handle (live device or capture file) in the main loop.
void init_capture();
void exit_capture();
void packet_loop();

// signals.cc: the operator signal table.
void signal_setup();
void reopen_socket();

// acct: starts the accounting core and runs the capture loop for good.
void do_acct();
