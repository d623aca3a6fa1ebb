// Which clock the agent follows, and the clock of the time a record is
// written that follows from it. A unit of its own so that the children
// (children.h), which read it after the fork, need nothing of the flush.
#pragma once

#include "common/base/wall_clock.h"

class record_table;

// When set, the agent clock follows the input (tolleth -r: capture
// timestamps): the tick neither arms the alarm nor compares with the system
// clock; the input's reader calls alarm_handler once per elapsed second.
extern bool offline_clock;

// The clock of the time a record is written (the text log's "written at",
// the dump file's, timeto of the database rows): the system's, or the agent
// clock while it follows the input, so that a capture file gives the same
// lines on every run. The writer and dump children read it after the fork,
// where the agent clock stands still at the flush.
record_clock written_at_clock(const record_table& table);
