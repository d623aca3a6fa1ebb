// The records of an agent's dump file as groups of the report (--live):
// each record that the database does not hold yet (live_records.h) is put
// in the group of its keys, marked live, when it matches the report's
// account and host and its time lies in the period. A record's time is the
// last time traffic was counted for it: it has no timeto until a writer
// stores it.
#pragma once

#include <vector>

#include "common/db/live_records.h"
#include "report/report_rows.h"
#include "report/report_sql.h"

// Merges the rows into result (merge_group): their bytes and one record
// each, in the groups of query's keys; result.with_live is set. Returns the
// number of rows taken.
size_t merge_live_rows(report_result& result, const std::vector<live_row>& rows, const report_query& query);
