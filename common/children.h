// The writer and dump children of a flush: starting them (write_list,
// dump_curr_list), the one-byte pipe handshake with them, their marker files
// and exit statuses, and child_finished, which reaps them and reports to the
// flush through writing, dumping and err_delay.
//
// Handshake of one child start, parent and child each sending before waiting:
//   parent: TELL_WAIT_INIT, fork (write_list / dump_curr_list), TELL_CHILD,
//           WAIT_CHILD, TELL_WAIT_EXIT
//   child:  TELL_PARENT, WAIT_PARENT, then its work and _exit
// The parent closes the ends it does not use before it waits, so a child that
// dies before it answers gives end of file instead of a wait for good.
#pragma once

#include <sys/types.h>

extern pid_t writepid;  // last writer child started; 0 before the first
extern pid_t dumppid;   // last dump child started; 0 before the first
extern int pfd1[2];     // parent to child; -1 where closed
extern int pfd2[2];     // child to parent; -1 where closed

// Exit status of the last writer child reaped: its exit code, or -1 when a
// signal ended it or none was reaped since the last write_list.
extern int last_writer_status;

// Directory of the marker files ("/tmp"); a variable so unit tests can move it.
extern const char* marker_dir;

void TELL_WAIT_INIT();
void TELL_CHILD();
void WAIT_CHILD();
void TELL_PARENT();
void WAIT_PARENT();
void TELL_WAIT_EXIT();

// Fork the child, store its pid, return in the parent; never return in the child.
void write_list();
void dump_curr_list();

// Reaps every child that has ended (the SIGCHLD action).
void child_finished(int sig);

// The children's bodies after the handshake, for tests that fork themselves.
[[noreturn]] void writer_child_work();
[[noreturn]] void dump_child_work();

// "/tmp/tolleth.write.%d" and its kin for this agent, into out.
void marker_path(char* out, size_t size, const char* kind, pid_t pid);
