/*
 * Turns the configuration into one record_output: a text_log_writer given the lock wait and clock,
 * or a db_output given the batch size, clock, counts and mark.
 */
#include "common/writer/output_choice.h"

#include "common/db/db_output.h"
#include "common/textlog/text_log_writer.h"

std::unique_ptr<record_output> open_record_output(const config& conf, const output_options& options) {
  if (writes_text_log(conf)) return std::make_unique<text_log_writer>(conf, options.lock_wait_ms, options.clock);
  db_write_options db_options;
  db_options.batch_records = options.batch_records;
  db_options.clock = options.clock;
  db_options.counts = options.counts;
  db_options.mark = options.mark;
  return std::make_unique<db_output>(conf, db_options);
}
