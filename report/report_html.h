// The report as one self-contained page: no script, no link out, its style
// inline and its chart an inline SVG. The chart stacks the bytes in of each
// day (or hour) of the groups shown, one colour a value of the other key
// (the top N accounts or hosts with --top), with labelled axes and a legend;
// the title holds the period and the totals. Each bar carries its figure
// in the markup (data-bytes, and a <title> a browser shows), so what the
// chart draws can be read back. Every text from the database is escaped.
#pragma once

#include <string>

#include "report/period.h"
#include "report/report_rows.h"

// The text with &, <, >, " and ' as HTML entities.
std::string html_escape(const std::string& text);

// The page; result.by holds day or hour (the options see to it).
std::string report_html(const report_result& result, const report_period& period, bool human);
