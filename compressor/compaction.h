// One compaction run over an open connection: the rows of user older than
// the actuality date, span by span of minter minutes back from it, become one
// row per address and protocol in the monthly archive table of the span top,
// and leave user in the same transaction.
//
// Messages go to out in the order an operator reads them; the result is the
// program's exit status: 0 after a complete run or when user is empty, 1 when
// a statement failed (the span at work is rolled back, user keeps its rows).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "common/db/database.h"
#include "compressor/settings.h"

// Called with the bounds of each span that holds rows, after they were
// counted and before the span's transaction: where another client's write
// would fall between the two.
using span_hook = std::function<void(const std::string& lower, const std::string& upper)>;

// What a run did, for its closing summary: only committed spans count.
struct compaction_summary {
  long long rows_read = 0;                 // rows of user that left it for an archive
  unsigned long long rows_archived = 0;    // archive rows written
  long long spans = 0;                     // spans that held rows
  size_t tables = 0;                       // archive tables written to
  double seconds = 0;                      // the run, from its first statement
};

// summary, when given, is filled whatever the outcome.
int run_compaction(db_connection& db, const compaction_settings& settings, FILE* out,
                   const span_hook& before_transaction = {}, compaction_summary* summary = nullptr);

// The one line that closes a run's output (with its line end).
std::string summary_line(const compaction_summary& summary);
