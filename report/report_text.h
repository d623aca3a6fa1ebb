// The report's figures as text: the aligned table (with its totals row),
// CSV and JSON. Each takes the whole result and gives the whole text, so
// nothing is shown before every figure is in.
//
// The table and CSV mark groups with archive rows in the column "archive"
// (table: "yes" or "-"; CSV: 1 or 0), JSON with "archived": true or false.
// CSV and JSON give exact byte counts always; -H shows the table's sizes in
// KiB, MiB, GiB, TiB (1024 each).
#pragma once

#include <string>
#include <vector>

#include "report/period.h"
#include "report/report_rows.h"

// The size in bytes as -H shows it: "999 B", "1.5 KiB", "12.0 MiB".
std::string human_bytes(uint64_t bytes);

std::string report_table(const report_result& result, const report_period& period, bool human);
std::string report_csv(const report_result& result);
std::string report_json(const report_result& result, const report_period& period);

// What the table and the page say below the figures: that --top cut groups,
// that some came from archives, that some are live. One sentence each, without
// the brackets or markup each format puts around it.
std::vector<std::string> report_footnotes(const report_result& result);

// A key's text for a person: account 0 is "0 (none)", the rows of no staff
// network.
std::string shown_key(report_key key, const std::string& text);
