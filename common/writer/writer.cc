#include "common/writer/writer.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/base/fault_point.h"
#include "common/writer/journal.h"
#include "common/writer/output_choice.h"
#include "common/records/pending_record.h"
#include "common/writer/spool.h"

namespace {

// What one writer holds while it works: its batch and the journal that
// keeps it, the spool's lock, what waited for it, and which of all these
// records the output took. The records point into the table, into loaded
// and into the origin, so the batch stays where it was made.
struct writer_batch {
  writer_batch(std::string spool_file, writer_journal* agent_journal)
      : spool(std::move(spool_file)), journal(agent_journal) {}
  writer_batch(const writer_batch&) = delete;
  writer_batch& operator=(const writer_batch&) = delete;

  const std::string spool;
  writer_journal* journal;                      // the agent's or own_journal; null without one
  std::unique_ptr<writer_journal> own_journal;
  std::string origin;                           // of this flush's records
  std::vector<pending_record> own;              // this flush's records, until they join all
  size_t own_count = 0;                         // how many there are
  bool journaled = false;                       // the journal holds own
  std::unique_ptr<spool_lock> lock;
  bool can_spool = false;                       // the spool is locked and was read
  std::vector<spooled_record> loaded;           // from the spool and side spools
  std::vector<std::unique_ptr<held_side_spool>> sides;
  std::vector<pending_record> all;              // loaded, then own
  std::vector<bool> stored;                     // per record of all
};

// The batch goes to the journal before anything is stored, so that this
// writer may die at any moment from here on without losing it.
void journal_batch(writer_batch& b, ipdata* const* list, uint32_t count, chain_start chains,
                   const flush_mark* mark) {
  // The flush's dump file names the batch as its journal does.
  if (b.journal != nullptr)
    b.origin = b.journal->origin();
  else if (mark != nullptr && valid_origin(mark->origin))
    b.origin = mark->origin;
  else
    b.origin = new_origin();
  b.own = pending_records(list, b.origin, count, chains);
  b.own_count = b.own.size();
  if (b.journal == nullptr && !b.own.empty()) {
    b.own_journal = writer_journal::create(b.spool, b.origin);
    b.journal = b.own_journal.get();
    if (b.journal == nullptr)
      sys_log(LOG_ERR, "cannot create journal %s.new: %m\n", spool_side_path(b.spool, b.origin).c_str());
  }
  if (b.journal == nullptr) return;
  if (b.own.empty())
    b.journal->discard();
  else if (fault_point("writer-journal"), b.journal->commit(b.own))
    b.journaled = true;
  else
    sys_log(LOG_ERR, "cannot write journal %s: %m\n", b.journal->path().c_str());
}

// What waits to be stored first: the spool, what a stop left beside it,
// and the journals of writers that died; a journal whose writer is still
// at work stays locked and is left.
void gather_waiting(writer_batch& b, int lock_wait_ms) {
  b.lock = spool_lock::acquire(b.spool, lock_wait_ms);
  b.can_spool = b.lock != nullptr;
  if (b.can_spool && !spool_load(b.spool, b.loaded)) {
    sys_log(LOG_ERR, "cannot read spool %s: %m; it stays for a later writer\n", b.spool.c_str());
    b.can_spool = false;
    b.loaded.clear();
  }
  if (b.can_spool) {
    for (const std::string& side : spool_side_files(b.spool)) {
      if (b.journaled && side == b.journal->path()) continue;
      std::unique_ptr<held_side_spool> held = held_side_spool::take(side);
      if (held == nullptr) continue;
      std::vector<spooled_record> more;
      if (!spool_load(side, more)) {
        sys_log(LOG_ERR, "cannot read spool %s: %m; it stays for a later writer\n", side.c_str());
        continue;
      }
      spool_merge(b.loaded, std::move(more));
      b.sides.push_back(std::move(held));
    }
  }
  if (!b.loaded.empty()) DBG(DBG_STATE, "spool %s: %zu records to store first\n", b.spool.c_str(), b.loaded.size());
  // Without anything waiting, this flush's records are all there is: a
  // batch of millions is not copied.
  if (b.loaded.empty()) {
    b.all = std::move(b.own);
  } else {
    b.all = pending_from(b.loaded);
    b.all.insert(b.all.end(), b.own.begin(), b.own.end());
  }
  b.own = {};
  b.stored.assign(b.all.size(), false);
}

output_options output_options_of(const store_options& options) {
  output_options out;
  out.clock = clock_or_system(options.clock);
  out.lock_wait_ms = options.lock_wait_ms;
  out.batch_records = options.batch_records;
  out.counts = options.counts;
  out.mark = options.mark;
  return out;
}

void store_through(record_output& output, writer_batch& b, store_result& result) {
  output_result r = output.store(b.all, b.stored);
  result.status = r.status;
  result.error = r.error;
  result.server_error = std::move(r.server_error);
  for (bool s : b.stored)
    if (s) ++result.stored;
}

// Records come in runs of one origin: each run is looked at once.
void hold_origins(const std::vector<pending_record>& records, std::set<std::string_view>& held) {
  std::string_view last;
  for (const pending_record& p : records) {
    if (p.origin == last) continue;
    last = p.origin;
    held.insert(p.origin);
  }
}

// The records not stored go back to the spool, or, when the spool is not
// ours to write, this batch's rest stays in its journal. Returns the
// origins of the records that are still to be stored from now on; every
// other origin handled here is settled.
std::set<std::string_view> put_away_rest(writer_batch& b, store_result& result) {
  std::vector<pending_record> left;
  for (size_t i = 0; i < b.all.size(); ++i)
    if (!b.stored[i]) left.push_back(b.all[i]);

  std::set<std::string_view> still_held;
  bool journal_kept = false;
  if (b.can_spool && spool_store(b.spool, left)) {
    result.spooled = static_cast<uint32_t>(left.size());
    if (!left.empty()) sys_log(LOG_WARNING, "%zu records kept in spool %s\n", left.size(), b.spool.c_str());
    hold_origins(left, still_held);
    fault_point("writer-spooled");
    for (const std::unique_ptr<held_side_spool>& side : b.sides)
      if (unlink(side->path().c_str()) != 0 && errno != ENOENT)
        sys_log(LOG_ERR, "cannot remove spool %s: %m\n", side->path().c_str());
  } else {
    if (b.can_spool) {
      // The spool and the side spools stay as they were, and with them
      // their records; what this writer stored of them it will skip.
      sys_log(LOG_ERR, "cannot write spool %s: %m\n", b.spool.c_str());
      for (const spooled_record& s : b.loaded) still_held.insert(s.origin);
    }
    std::vector<pending_record> rest;
    for (const pending_record& p : left)
      if (p.origin == b.origin) rest.push_back(p);
    if (!rest.empty()) {
      still_held.insert(b.origin);
      if (b.journaled) {
        journal_kept = true;
        if (rest.size() != b.own_count && !spool_store(b.journal->path(), rest))
          sys_log(LOG_ERR, "cannot write spool %s: %m; it stays as it was\n", b.journal->path().c_str());
        result.spooled = static_cast<uint32_t>(rest.size());
        sys_log(LOG_WARNING, "%zu records kept in spool %s\n", rest.size(), b.journal->path().c_str());
      } else {
        result.lost = static_cast<uint32_t>(rest.size());
        sys_log(LOG_ERR, "cannot write spool %s, %u records lost\n", b.spool.c_str(), result.lost);
      }
    }
  }
  if (b.journaled && !journal_kept && unlink(b.journal->path().c_str()) != 0 && errno != ENOENT)
    sys_log(LOG_ERR, "cannot remove spool %s: %m\n", b.journal->path().c_str());
  return still_held;
}

// What guards a record against a second write is needed only while a
// journal or spool can bring it back.
void forget_settled(record_output& output, const writer_batch& b, const std::set<std::string_view>& still_held,
                    store_result& result) {
  std::set<std::string_view> seen;
  std::vector<std::string_view> settled;
  std::string_view last;
  for (const pending_record& p : b.all) {
    if (p.origin == last) continue;
    last = p.origin;
    if (!still_held.contains(p.origin) && seen.insert(p.origin).second) settled.push_back(p.origin);
  }
  output.forget(settled);
  output_result r = output.finish();
  if (r.status != store_status::ok && result.status == store_status::ok) {
    result.status = r.status;
    result.error = r.error;
    result.server_error = std::move(r.server_error);
  }
}

}  // namespace

store_result store_records(ipdata* const* list, uint32_t count, const config& conf, const store_options& options) {
  writer_batch batch(spool_path(conf.dumpname), options.journal);
  journal_batch(batch, list, count, options.chains, options.mark);
  fault_point("writer-journaled");
  gather_waiting(batch, options.lock_wait_ms);

  std::unique_ptr<record_output> output = open_record_output(conf, output_options_of(options));
  store_result result;
  store_through(*output, batch, result);
  fault_point("writer-stored");

  std::set<std::string_view> still_held = put_away_rest(batch, result);
  forget_settled(*output, batch, still_held, result);
  fault_point("writer-done");
  errno = result.error;
  return result;
}

int store_exit_status(const store_result& result) {
  switch (result.status) {
    case store_status::ok: return 0;
    case store_status::db_unavailable: return 255;
    default: return 1;
  }
}

void log_store_failure(const store_result& result, const config& conf) {
  switch (result.status) {
    case store_status::ok:
    case store_status::db_unavailable:
      return;
    case store_status::file_open_failed:
      errno = result.error;
      sys_log(LOG_ERR, "error opening file %s: %m\n", conf.filename.c_str());
      return;
    case store_status::file_write_failed:
      errno = result.error;
      sys_log(LOG_ERR, "error writing to file %s: %m\n", conf.filename.c_str());
      return;
    case store_status::db_write_failed:
      sys_log(LOG_ERR, "error writing to database %s: %s\n", conf.mysqldatabase.c_str(),
              result.server_error.empty() ? strerror(result.error) : result.server_error.c_str());
      return;
  }
}

uint32_t spool_records(ipdata* const* list, uint32_t count, const config& conf, int lock_wait_ms) {
  const std::string spool = spool_path(conf.dumpname);
  const std::string origin = new_origin();
  std::vector<pending_record> own = pending_records(list, origin, count);
  if (own.empty()) return 0;
  {
    std::unique_ptr<spool_lock> lock = spool_lock::acquire(spool, lock_wait_ms);
    std::vector<spooled_record> loaded;
    if (lock != nullptr && spool_load(spool, loaded)) {
      std::vector<pending_record> all = pending_from(loaded);
      all.insert(all.end(), own.begin(), own.end());
      if (spool_store(spool, all)) {
        sys_log(LOG_WARNING, "%zu records kept in spool %s\n", own.size(), spool.c_str());
        return 0;
      }
    }
  }
  // The spool is held by a writer still at work, or cannot be read or
  // replaced: a side spool of our own needs no lock, and the next writer
  // takes it in.
  const std::string side = spool_side_path(spool, origin);
  if (!spool_store(side, own)) {
    sys_log(LOG_ERR, "cannot write spool %s: %m, %zu records lost\n", side.c_str(), own.size());
    return static_cast<uint32_t>(own.size());
  }
  sys_log(LOG_WARNING, "%zu records kept in spool %s\n", own.size(), side.c_str());
  return 0;
}
