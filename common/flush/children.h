// The writer and dump children of a flush: starting them (write_list,
// dump_curr_list), the one-byte pipe handshake with them, their marker files
// and exit statuses, and reap_children, which reaps them and reports each
// one that ended; what that means for the flush is the flush's to decide.
//
// Handshake of one child start, parent and child each sending before waiting:
//   parent: TELL_WAIT_INIT, fork (write_list / dump_curr_list), TELL_CHILD,
//           WAIT_CHILD, TELL_WAIT_EXIT
//   child:  TELL_PARENT, WAIT_PARENT, then its work and _exit
// The parent closes the ends it does not use before it waits, so a child that
// dies before it answers gives end of file instead of a wait for good.
#pragma once

#include <sys/types.h>

#include "common/flush/child_marker.h"
#include "common/table/traffic_table.h"

extern pid_t writepid;  // last writer child started; 0 before the first
extern pid_t dumppid;   // last dump child started; 0 before the first
extern int pfd1[2];     // parent to child; -1 where closed
extern int pfd2[2];     // child to parent; -1 where closed

void TELL_WAIT_INIT();
void TELL_CHILD();
void WAIT_CHILD();
void TELL_PARENT();
void WAIT_PARENT();
void TELL_WAIT_EXIT();

// Fork the child, store its pid, return in the parent; never return in the child.
void write_list(const record_table& table);
void dump_curr_list(const record_table& table);

// A child of ours that ended, as waitpid gave it.
struct reaped_child {
  pid_t pid;
  child_kind kind;
  int status;  // the waitpid status word
  // Ended or stopped by a signal; otherwise it exited with exit_code().
  bool by_signal() const { return (status & 0x7f) != 0; }
  // The signal that ended it, when by_signal().
  int signal_number() const { return status & 0x7f; }
  int exit_code() const { return (status >> 8) & 0xff; }
};

// Reaps every child that has ended (waitpid without waiting, until none is
// left), logging what waitpid says; sig is the signal number for the log.
// Each writer or dump child reaped has the marker it left removed and goes
// to report as it is reaped, between the lines about it; other children are
// only logged.
// What hears of each writer or dump child that reap_children reaps.
class child_listener {
 public:
  virtual void ended(const reaped_child& child) = 0;

 protected:
  ~child_listener() = default;
};

void reap_children(int sig, child_listener& report);

// The children's bodies after the handshake, for tests that fork themselves.
[[noreturn]] void writer_child_work(const record_table& table);
[[noreturn]] void dump_child_work(const record_table& table);
