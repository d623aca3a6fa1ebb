// The clock of the "written at" time of text lines and database rows, read
// again for every record; tests and benchmarks hand the writers their own.
#pragma once

#include <ctime>

using record_clock = time_t (*)();

inline time_t system_clock_now() { return time(nullptr); }

// The clock given, or the system's when none is.
inline record_clock clock_or_system(record_clock clock) { return clock != nullptr ? clock : system_clock_now; }
