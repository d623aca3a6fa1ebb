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

#include "common/database.h"
#include "compressor/settings.h"

// Called with the bounds of each span that holds rows, after they were
// counted and before the span's transaction: where another client's write
// would fall between the two.
using span_hook = std::function<void(const std::string& lower, const std::string& upper)>;

int run_compaction(db_connection& db, const compaction_settings& settings, FILE* out,
                   const span_hook& before_transaction = {});
