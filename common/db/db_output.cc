#include "common/db/db_output.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <string>

#include "common/base/debug_log.h"
#include "common/records/record_line.h"

// Once a write: traffic stored without an account of its own is easy to
// miss in the rows, and a staff map that lacks a network bills nobody.
void db_output::log_unowned(const std::vector<pending_record>& records, const unowned_traffic& unowned) const {
  char example[HOST_TEXT_SIZE] = "?";
  if (unowned.example < records.size()) {
    const ipdata& record = *records[unowned.example].record;
    record_host_text(record, record_source_local(record, conf_), example);
  }
  DBG(DBG_STATS, "database %s: records of no staff network:%" PRIu64 " bytes in:%" PRIu64 "\n",
      session_->server().c_str(), unowned.records, unowned.bytes);
  sys_log(LOG_NOTICE,
          "%" PRIu64 " records (%" PRIu64 " bytes in) belong to no staff network (for example %s); stored with "
          "vg_id 0, not charged\n",
          unowned.records, unowned.bytes, example);
}

output_result db_output::store(const std::vector<pending_record>& records, std::vector<bool>& stored) {
  db_status status = db_status::ok;
  session_ = db_session::open(conf_, status);
  if (session_ == nullptr) return {store_status::db_unavailable, ECONNREFUSED, {}};
  db_store_outcome outcome = write_records(*session_, records, conf_, options_);
  stored = std::move(outcome.stored);
  flush_noted_ = outcome.flush_noted;
  if (outcome.conflict_retries != 0 || outcome.conflicts_given_up != 0)
    DBG(DBG_STATS, "database %s: batches tried again after a conflict:%zu given up:%zu\n",
        session_->server().c_str(), outcome.conflict_retries, outcome.conflicts_given_up);
  if (outcome.unowned.records != 0) log_unowned(records, outcome.unowned);
  if (outcome.conflicts_given_up != 0)
    sys_log(LOG_WARNING, "%zu batches still in conflict with other writers after %d tries; they wait in the spool\n",
            outcome.conflicts_given_up, options_.conflict_retries + 1);
  if (outcome.status != db_status::ok) return {store_status::db_write_failed, EIO, outcome.error};
  return {};
}

void db_output::forget(const std::vector<std::string_view>& origins) {
  if (session_ == nullptr) return;
  const flush_mark* done = nullptr;
  if (flush_noted_ && options_.mark != nullptr &&
      std::find(origins.begin(), origins.end(), std::string_view(options_.mark->origin)) != origins.end())
    done = options_.mark;
  std::string error;
  if (session_->forget_origins(origins, &error, done)) return;
  // The server may have gone between the batch's commit and this delete (a
  // cluster node that failed): the rows are deleted through the server a
  // new connection finds, else they would stay for good.
  DBG(DBG_ERROR, "progress rows not deleted on %s: %s\n", session_->server().c_str(), error.c_str());
  db_status status = db_status::ok;
  std::unique_ptr<db_session> other = db_session::open(conf_, status);
  if (other == nullptr) {
    DBG(DBG_ERROR, "progress rows stay: no database server\n");
    return;
  }
  if (!other->forget_origins(origins, &error, done)) DBG(DBG_ERROR, "progress rows stay: %s\n", error.c_str());
}
