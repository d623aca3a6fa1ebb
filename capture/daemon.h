// tolleth's life as a daemon: detaching, the pid file that keeps a second
// instance away, daemon_stop, the one way the running agent ends, and
// on_capture, which decides what follows what the capture reports.
// (daemon_start, daemon_stop and on_capture are declared in capture/tolleth.h.)
#pragma once

// "/var/run/tolleth.pid"; a variable so that unit tests can point it elsewhere.
extern const char* pid_file_path;

// Set once do_pid_file has written the pid file: only then does the stop
// remove it.
extern bool pid_file_written;

// The pid-file check. 1: the agent may run and its pid has been written;
// 0: another instance is alive (or the recorded pid is in use); -1: the pid
// file cannot be used (a symbolic link or a file not of ours at the name, or
// it cannot be read or written), already logged. Without a pid file nothing
// keeps a second instance from counting the same traffic twice, so the
// start-up ends on -1.
int do_pid_file();

// Removes the pid file this process wrote; an agent that may no longer
// remove it (it left root, /var/run is root's) empties it instead.
void remove_pid_file();

// An agent that will detach closes the descriptors it inherited, first
// thing: the descriptors it opens itself before detaching (the capture, the
// debug log) stay open in the detached agent.
void close_inherited_descriptors();

// The final flush of the stop; a seam so that tests can choose its outcome.
extern bool (*daemon_final_flush)();

// False once a capture file could not be opened or read to its end
// (tolleth -r then ends with status 1 even when every record was written).
extern bool capture_file_complete;
