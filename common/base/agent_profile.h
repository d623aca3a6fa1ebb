// What an agent tells the core about itself at start, so that the core
// never has to ask which agent it serves: the name its children's marker
// files carry, the identities under which its writer and dump children
// log, and how the lines of the flush and of the reaping are written.
//
// The core writes each of those lines to the debug log at its level. An
// agent may send a line to the system log instead, in a text of its own
// (taking the same arguments as the core's), or leave it out.
#pragma once

#include <syslog.h>

struct line_route {
  enum class to { debug_log, system_log, nowhere };
  to where = to::debug_log;
  int priority = LOG_ERR;      // in the system log
  const char* text = nullptr;  // the agent's own text; null: the core's
};

// The lines of a flush, in the order it writes them.
struct flush_routes {
  line_route tick;           // every tick of the agent clock (ANNOY)
  line_route flush_due;      // before the flush of a tick; the core has no line of its own
  line_route flush_over;     // after it, once the next deadline is set; none of the core's either
  line_route called;         // write_log entered
  line_route error_delay;    // skipped for the error delay (the system-log line is always written)
  line_route gate;           // postponed: writing, lck, may_write
  line_route lck_taken;
  line_route dump_synced;    // the dump child answered the handshake
  line_route dump_pid;
  line_route lck_released;
  line_route split;          // hold, write and total records (MISC)
  line_route writer_synced;  // the writer child answered the handshake
  line_route writer_pid;
  line_route done;           // the parent's part is over
};

// The lines of the reaping, for each child that ended.
struct reap_routes {
  line_route begin;             // the SIGCHLD action starts
  line_route waitpid_returned;  // pid, status and errno of each waitpid
  line_route waitpid_error;
  line_route writer_killed;     // the flush's state after a writer ended by a signal
  line_route writer_failed;     // ... with a status other than 0: the error delay starts
  line_route writer_done;
  line_route dump_killed;
  line_route dump_failed;
  line_route dump_done;
  line_route returned;          // one child handled
  line_route end;
};

struct agent_profile {
  const char* name = "tollmark";  // marker files: <marker_dir>/<name>.write.<pid>
  const char* writer_identity = "tollmark (writing)";
  const char* dump_identity = "tollmark (dump)";
  flush_routes flush{};
  reap_routes reap{};
};

// The agent's profile from now on; called at start, before the core starts.
void use_agent_profile(const agent_profile& profile);

// The profile in use: the core's own lines and names until an agent sets one.
const agent_profile& agent();
