// The compaction run as the older compactor ran it, statement for
// statement: the span's rows deleted before they are archived, one grouped
// query per address, and per archived row a table-list query and a
// one-row insert, with no transaction. Kept only as the yardstick of the
// set-based run; the dates go through date_format, as the server renders
// datetime columns in another form, and texts are quoted by the driver.
#pragma once

#include <cstdio>

#include "common/db/database.h"
#include "compressor/settings.h"

// Runs until done or until the first span that starts after budget_seconds
// (0: no limit); returns the number of spans done, or -1 on a failure.
long literal_compaction(db_connection& db, const compaction_settings& settings, FILE* out, double budget_seconds);
