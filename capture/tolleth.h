// The map of tolleth: what each of its files offers to the others.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/config/config.h"

class accounting_core;

// main.cc: the start-up sequence. options.h: the command line (usage,
// process_options). dumpfile.h: the dump-file generations (save_dumpfile).
extern char* progname;
extern char* fname;            // configuration path; read again on SIGHUP
extern const char* offline_file;  // -r FILE: frames come from a capture file, or null

// capture.cc: the capture handle (live device or capture file) in the main
// loop. It reports what happened; what the agent does then is the daemon's.
enum class capture_event {
  ready,        // the capture is open and goes on
  no_device,    // the configuration names no capture device (logged)
  open_failed,  // the device or the capture file cannot be opened (logged)
  file_ended,   // the capture file was read to its end
  read_failed,  // the capture file cannot be read to its end (logged)
};
// The start opens the live device before detaching (no_device or
// open_failed, logged, end the start); init_capture then takes that handle
// up in the main loop. A capture file is opened by init_capture itself.
capture_event open_capture(const config& conf);
capture_event init_capture(accounting_core& core);
void exit_capture();
// Reads the capture file into the table, in the main loop, until it ends
// or cannot be read further (file_ended, read_failed).
capture_event read_capture_file();
// The stop: reads into the table what the live capture holds (bounded).
void drain_capture();
// SIGHUP, SIGABRT: opens the live capture on device (named by the record in
// force after between) beside the one open,
// reads the old one into the table up to the moment the new one took over,
// closes it, calls between (may be empty; the reread puts the new
// configuration in place there) and goes on with the new one. A capture
// file goes on where it was. open_failed when device cannot be opened: the
// old handle is still open, and between has not been called.
capture_event reopen_capture(std::string device, const std::function<void()>& between);

// daemon.cc: the one way the agent ends, once its loop has returned
// (common/daemon.h); daemon.h adds the pid file. daemon_stop returns the
// status the program ends with.
int daemon_stop(accounting_core& core, int sig);
// What the agent does after the capture's report: goes on while the
// capture is ready, else asks the loop for the stop with 0 (daemon_stop(0)).
void on_capture(capture_event what);

// signals.cc: the operator signal table. The reread replaces configuration,
// the record in force that core holds.
void signal_setup(accounting_core& core, config_ptr& configuration);
void reopen_socket(const accounting_core& core);

// acct.cc: starts the accounting core and runs the capture loop until an
// event asks for the stop.
void do_acct(accounting_core& core);
