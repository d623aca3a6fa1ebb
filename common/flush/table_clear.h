// Empties the traffic tables for good: record_table::reset() forgets the
// chains without freeing them (the core starts with empty tables), so this
// frees every record of plist and olist and the batch kept for a writer
// first, and forgets the names those records held. For a program's end,
// and for tests and fuzz targets between cases.
#pragma once

#include "common/table/traffic_table.h"

void traffic_tables_clear(record_table& table);
