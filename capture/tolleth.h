// The map of tolleth: what each of its files offers to the others.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// main.cc: the start-up sequence. options.h: the command line (usage,
// process_options). dumpfile.h: the dump-file generations (save_dumpfile).
extern char* progname;
extern char* fname;            // configuration path; read again on SIGHUP
extern const char* offline_file;  // -r FILE: frames come from a capture file, or null

// daemon.cc: detaching and the one way the agent ends; daemon.h adds the
// pid-file check (do_pid_file).
int daemon_start();
[[noreturn]] void daemon_stop(int sig);

// capture.cc: the capture handle (live device or capture file) in the main loop.
void init_capture();
void exit_capture();
void packet_loop();
// The stop: reads into the table what the live capture holds (bounded).
void drain_capture();
// SIGHUP, SIGABRT: opens the live capture on device beside the one open,
// reads the old one into the table up to the moment the new one took over,
// closes it, calls between (may be empty; the reread puts the new
// configuration in place there) and goes on with the new one. A capture
// file goes on where it was. Stops the agent when device cannot be opened.
void reopen_capture(std::string device, const std::function<void()>& between);

// signals.cc: the operator signal table.
void signal_setup();
void reopen_socket();

// acct: starts the accounting core and runs the capture loop for good.
void do_acct();
