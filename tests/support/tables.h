// Empties the traffic tables between cases.
#pragma once

#include "common/flush/table_clear.h"

namespace test_support {

inline void free_tables() { traffic_tables_clear(); }

}  // namespace test_support
