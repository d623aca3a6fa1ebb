// The names of the agent's flushes (flush_mark.h): the run begins at the
// core's start, and each flush that hands records over takes the next
// serial and a fresh origin for its writer. The dump child writes the mark
// into the dump file, the writer into the database (db_output.h), so that a
// reader of both counts each record once. Each accounting core holds one.
#pragma once

#include <string>

#include "common/records/flush_mark.h"
#include "common/records/pending_record.h"

class flush_identity {
 public:
  // The run of this start: the time now in microseconds, or one above the
  // run of the dump file (or its older generation, dumpname.o) left by the
  // last start when that is later, so that the run only grows even when the
  // clock was set back.
  void start(const std::string& dumpname);

  // The mark of the flush that hands over its records now, and where its
  // olist's chains begin (pending_record.h): kept as the current one for the
  // flush's children. A core that was not started begins its run here.
  const flush_mark& next(chain_start chains, const std::string& dumpname);

  // The last flush's mark (invalid before the first), and its chains' start.
  const flush_mark& current() const { return current_; }
  chain_start chains() const { return chains_; }

 private:
  flush_mark current_;
  chain_start chains_ = chain_start::head;
};
