/*
 * Frees records from each bucket's head, then resets the table and sweeps the names.
 */
#include "common/flush/table_clear.h"

#include "common/flush/accounting_core.h"
#include "common/flush/writer_handover.h"
#include "common/table/traffic_table.h"

void traffic_tables_clear(record_table& table) {
  for (ipdata** list : {table.plist, table.olist})
    for (int i = 0; i < TABLE_BUCKETS; ++i)
      while (ipdata* r = list[i]) {
        list[i] = r->next;
        free_record(r);
      }
  table.reset();
  device_names().sweep();
  user_names().sweep();
}

void traffic_tables_clear(accounting_core& core) {
  // After handover_forked the batch alone links the writer's records, so the table loop would miss
  // them.
  handover_reset(core.handover);
  traffic_tables_clear(core.table);
}
