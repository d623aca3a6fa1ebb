// The database as the writer's output (record_output.h): a thin adapter
// over one session (db_session.h) and its batched store
// (db_batch_writer.h). The connection is made at the store and stays for
// forget, until the output goes. A store that stored records of no staff
// network says so once, with their count and bytes in.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/db/db_batch_writer.h"
#include "common/db/db_session.h"
#include "common/records/record_output.h"

class db_output final : public record_output {
 public:
  db_output(const config& conf, const db_write_options& options) : conf_(conf), options_(options) {}

  // No connection: db_unavailable (ECONNREFUSED), the library's message
  // logged; a failed statement: db_write_failed (EIO).
  output_result store(const std::vector<pending_record>& records, std::vector<bool>& stored) override;
  // Drops their writer_progress rows; rows that stay are only a debug line.
  // When the flush's own records are among them, the same transaction notes
  // the flush as done (flush_progress).
  void forget(const std::vector<std::string_view>& origins) override;
  output_result finish() override { return {}; }

 private:
  // "N records (M bytes in) belong to no staff network (for example A);
  // stored with vg_id 0, not charged" at LOG_NOTICE, and the debug line.
  void log_unowned(const std::vector<pending_record>& records, const unowned_traffic& unowned) const;

  const config& conf_;
  db_write_options options_;
  std::unique_ptr<db_session> session_;
  bool flush_noted_ = false;  // the store noted options_.mark
};
