// Empties the traffic tables for good: record_table::reset() forgets the
// chains without freeing them (the core starts with empty tables), so this
// frees every record of plist and olist, and forgets the names those
// records held; for a core, the batch it kept for a writer first. For a
// program's end, and for tests and fuzz targets between cases.
#pragma once

#include "common/table/traffic_table.h"

class accounting_core;

void traffic_tables_clear(record_table& table);
void traffic_tables_clear(accounting_core& core);
