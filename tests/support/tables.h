// Empties the traffic tables between cases.
#pragma once

#include "common/flush/table_clear.h"

namespace test_support {

inline void free_tables(record_table& table) { traffic_tables_clear(table); }

}  // namespace test_support
