// The names of the agent's flushes (flush_mark.h): the run begins at the
// core's start, and each flush that hands records over takes the next
// serial and a fresh origin for its writer. The dump child writes the mark
// into the dump file, the writer into the database (db_output.h), so that a
// reader of both counts each record once.
#pragma once

#include <string>

#include "common/records/flush_mark.h"
#include "common/records/pending_record.h"

// The run of this start: the time now in microseconds, or one above the run
// of the dump file (or its older generation, dumpname.o) left by the last
// start when that is later, so that the run only grows even when the clock
// was set back.
void flush_identity_start(const std::string& dumpname);

// The mark of the flush that hands over its records now, and where its
// olist's chains begin (pending_record.h): kept as the current one for the
// flush's children.
const flush_mark& next_flush_mark(chain_start chains);

// The last flush's mark (invalid before the first), and its chains' start.
const flush_mark& current_flush_mark();
chain_start current_flush_chains();
