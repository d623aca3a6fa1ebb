// Empties the traffic tables between cases: traffic_table_reset() forgets the
// chains without freeing them, so the records go first.
#pragma once

#include <initializer_list>

#include "common/handover.h"
#include "common/traffic_table.h"

namespace test_support {

inline void free_tables() {
  for (ipdata** list : {plist, olist})
    for (int i = 0; i < TABLE_BUCKETS; ++i)
      while (ipdata* r = list[i]) {
        list[i] = r->next;
        free_record(r);
      }
  traffic_table_reset();
  handover_reset();
}

}  // namespace test_support
