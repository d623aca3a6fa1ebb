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

#include "common/base/unique_fd.h"
#include "common/flush/child_marker.h"

class accounting_core;

// The children one core started and the pipes of the handshake under way.
// The ends are closed through the system-call seam as the handshake goes;
// an end still held when the set goes is closed by its owner.
struct child_set {
  pid_t writepid = 0;  // last writer child started; 0 before the first
  pid_t dumppid = 0;   // last dump child started; 0 before the first
  // Started and not reaped yet: the children reap_children asks for.
  bool writer_unreaped = false;
  bool dump_unreaped = false;
  unique_fd pfd1[2];   // parent to child; invalid where closed
  unique_fd pfd2[2];   // child to parent; invalid where closed

  // A child of kind just forked (pid > 0): the last of its kind, to reap.
  void started(child_kind kind, pid_t pid);
  // A child reaped elsewhere (a stop that killed its writer) is not asked for again.
  void reaped_elsewhere(pid_t pid);
};

void TELL_WAIT_INIT(child_set& children);
void TELL_CHILD(child_set& children);
void WAIT_CHILD(child_set& children);
void TELL_PARENT(child_set& children);
void WAIT_PARENT(child_set& children);
void TELL_WAIT_EXIT(child_set& children);

// Fork the child, store its pid, return in the parent; never return in the child.
void write_list(accounting_core& core);
void dump_curr_list(accounting_core& core);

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

// Reaps each child of this set that has ended, by its pid (waitpid without
// waiting), logging what waitpid says; sig is the signal number for the
// log. Children of another core in the same process are left to it. Each
// writer or dump child reaped has the marker it left removed and goes to
// report as it is reaped, between the lines about it.
// What hears of each writer or dump child that reap_children reaps.
class child_listener {
 public:
  virtual void ended(const reaped_child& child) = 0;

 protected:
  ~child_listener() = default;
};

void reap_children(child_set& children, int sig, child_listener& report);

// The children's bodies after the handshake, for tests that fork themselves.
[[noreturn]] void writer_child_work(const accounting_core& core);
[[noreturn]] void dump_child_work(const accounting_core& core);
