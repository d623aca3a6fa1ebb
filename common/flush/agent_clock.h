// The clock of the time a record is written, which follows from the clock
// the agent follows (accounting_core::offline_clock). A unit of its own so
// that the children (children.h), which read it after the fork, need
// nothing of the flush.
#pragma once

#include "common/base/wall_clock.h"

class accounting_core;

// The clock of the time a record is written (the text log's "written at",
// the dump file's, timeto of the database rows): the system's, or the agent
// clock while it follows the input, so that a capture file gives the same
// lines on every run. The writer and dump children read it after the fork,
// where the agent clock stands still at the flush.
record_clock written_at_clock(const accounting_core& core);
