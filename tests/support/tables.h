// Empties the traffic tables between cases.
#pragma once

#include "common/flush/table_clear.h"

namespace test_support {

inline void free_tables(record_table& table) { traffic_tables_clear(table); }
inline void free_tables(accounting_core& core) { traffic_tables_clear(core); }

}  // namespace test_support
