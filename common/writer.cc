/*
 * Stores one batch of table records in the text log or the database and keeps what could not be
 * stored for a later writer. store_records commits the batch to a journal, takes the spool lock,
 * puts the records of the spool and side files ahead of its own, stores them all and writes the
 * rest back. Only then does it remove journals and side files and, last, forget the progress of
 * settled origins. spool_records saves a batch without trying to store it.
 */
#include "common/writer.h"

#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/db_batch_writer.h"
#include "common/db_session.h"
#include "common/debug_log.h"
#include "common/fault_point.h"
#include "common/journal.h"
#include "common/record_line.h"
#include "common/spool.h"
#include "common/text_log_writer.h"

namespace {

// Falls back to a default config while cfg is null, so that the callers below need no check of
// their own.
const config& current_config() {
  static const config defaults;
  return cfg ? *cfg : defaults;
}

// count only sizes the reservation; the list decides how many records come out. seq follows the
// list's order from 1, so three records get 1, 2 and 3 under one origin.
std::vector<pending_record> own_records(ipdata* const* list, const std::string& origin, uint32_t count) {
  std::vector<pending_record> out;
  out.reserve(count);
  uint64_t seq = 0;
  for (const ipdata* r : table_records(list)) out.push_back({r, origin, ++seq});
  return out;
}

}  // namespace

// An empty mode means the text log, and case is ignored, so "FILE" counts too. Any other value
// sends store_records to the database.
bool writes_text_log(const config& conf) {
  return conf.writemode.empty() || strcasecmp(conf.writemode.c_str(), "file") == 0;
}

store_result store_records(ipdata* const* list, uint32_t count, const store_options& options) {
  const record_clock clock = clock_or_system(options.clock);
  const config& conf = current_config();
  const std::string spool = spool_path(conf.dumpname);
  store_result result;

  // The batch goes to the journal before anything is stored, so that this
  // writer may die at any moment from here on without losing it.
  writer_journal* journal = options.journal;
  std::unique_ptr<writer_journal> own_journal;
  // A journal handed in brings its own origin, and the records must carry that one; a new origin
  // is made only without such a journal.
  const std::string origin = journal != nullptr ? journal->origin() : new_origin();
  std::vector<pending_record> own = own_records(list, origin, count);
  if (journal == nullptr && !own.empty()) {
    own_journal = writer_journal::create(spool, origin);
    journal = own_journal.get();
    if (journal == nullptr)
      sys_log(LOG_ERR, "cannot create journal %s.new: %m\n", spool_side_path(spool, origin).c_str());
  }
  bool journaled = false;
  if (journal != nullptr) {
    // An empty batch discards a journal the caller handed in. Otherwise only a successful commit
    // sets journaled, and the later steps go by that flag, since a journal may exist without
    // holding the batch.
    if (own.empty())
      journal->discard();
    else if (fault_point("writer-journal"), journal->commit(own))
      journaled = true;
    else
      sys_log(LOG_ERR, "cannot write journal %s: %m\n", journal->path().c_str());
  }

  fault_point("writer-journaled");

  // Held until the function returns, so loading, storing and rewriting the spool form one step for
  // other writers. Without the lock the batch is still stored, but the spool and the side files
  // are left alone.
  std::unique_ptr<spool_lock> lock = spool_lock::acquire(spool, options.lock_wait_ms);
  bool can_spool = lock != nullptr;
  std::vector<spooled_record> loaded;
  if (can_spool && !spool_load(spool, loaded)) {
    sys_log(LOG_ERR, "cannot read spool %s: %m; it stays for a later writer\n", spool.c_str());
    can_spool = false;
    loaded.clear();
  }
  // What a stop left beside the spool, and the journals of writers that
  // died; a journal whose writer is still at work stays locked and is left.
  std::vector<std::unique_ptr<held_side_spool>> sides;
  if (can_spool) {
    for (const std::string& side : spool_side_files(spool)) {
      // This batch is already in own; loading its journal as well would put each record into all
      // twice.
      if (journaled && side == journal->path()) continue;
      std::unique_ptr<held_side_spool> held = held_side_spool::take(side);
      if (held == nullptr) continue;
      std::vector<spooled_record> more;
      if (!spool_load(side, more)) {
        sys_log(LOG_ERR, "cannot read spool %s: %m; it stays for a later writer\n", side.c_str());
        continue;
      }
      spool_merge(loaded, std::move(more));
      // Only a side file that was read gets here, because those listed are unlinked once the spool
      // is replaced.
      sides.push_back(std::move(held));
    }
  }
  if (!loaded.empty()) DBG(DBG_STATE, "spool %s: %zu records to store first\n", spool.c_str(), loaded.size());

  std::vector<pending_record> all = pending_from(loaded);
  // Spooled records go first, then this batch. stored runs parallel to all: with 2 loaded and 3
  // own records, flags 2 to 4 belong to the batch.
  all.insert(all.end(), own.begin(), own.end());
  std::vector<bool> stored(all.size(), false);

  std::unique_ptr<db_session> session;
  std::unique_ptr<text_log_writer> text;
  if (writes_text_log(conf)) {
    text = std::make_unique<text_log_writer>(conf, options.lock_wait_ms);
    if (text->open_error() != 0) {
      result.status = store_status::file_open_failed;
      result.error = text->open_error();
    } else if (int error = text->append(all, clock, stored); error != 0) {
      result.status = store_status::file_write_failed;
      result.error = error;
    }
  } else {
    db_status status = db_status::ok;
    session = db_session::open(conf, status);
    std::string error;
    // On this path and the next the flags stay false, so the whole of all goes to the spool.
    if (session == nullptr) {
      result.status = store_status::db_unavailable;
      result.error = ECONNREFUSED;
    } else if (!session->read_staff(&error)) {
      sys_log(LOG_ERR, "database statement failed: %s\n", error.c_str());
      result.status = store_status::db_write_failed;
      result.error = EIO;
    } else {
      db_write_options db_options;
      db_options.batch_records = options.batch_records;
      db_options.clock = clock;
      db_store_outcome outcome = store_batches(*session, all, conf, db_options);
      stored = std::move(outcome.stored);
      if (outcome.status != db_status::ok) {
        result.status = store_status::db_write_failed;
        result.error = EIO;
      }
    }
  }
  fault_point("writer-stored");

  std::vector<pending_record> left;
  // The flags decide here, not result.status: a store that failed after the first of three records
  // counts one as stored and leaves two.
  for (size_t i = 0; i < all.size(); ++i) {
    if (stored[i])
      ++result.stored;
    else
      left.push_back(all[i]);
  }

  // Where the records that are still to be stored live from now on; the
  // origins of every other record handled here are settled.
  std::set<std::string_view> still_held;
  bool journal_kept = false;
  // Runs with nothing left too, since the old spool contents must not outlive their store.
  if (can_spool && spool_store(spool, left)) {
    result.spooled = static_cast<uint32_t>(left.size());
    if (!left.empty()) sys_log(LOG_WARNING, "%zu records kept in spool %s\n", left.size(), spool.c_str());
    for (const pending_record& p : left) still_held.insert(p.origin);
    fault_point("writer-spooled");
    // The side files go only after the new spool holds their unstored records; the other way
    // round, a death in between would lose them.
    for (const std::unique_ptr<held_side_spool>& side : sides)
      if (unlink(side->path().c_str()) != 0 && errno != ENOENT)
        sys_log(LOG_ERR, "cannot remove spool %s: %m\n", side->path().c_str());
  } else {
    if (can_spool) {
      // The spool and the side spools stay as they were, and with them
      // their records; what this writer stored of them it will skip.
      sys_log(LOG_ERR, "cannot write spool %s: %m\n", spool.c_str());
      // Even origins stored in full stay held, because the unchanged files will bring their
      // records back and only the progress kept for them prevents a second write.
      for (const pending_record& p : pending_from(loaded)) still_held.insert(p.origin);
    }
    // Only this batch needs a home here; spooled records are still in the files they came from.
    size_t own_left = 0;
    for (const pending_record& p : left)
      if (p.origin == origin) ++own_left;
    if (own_left != 0) {
      still_held.insert(origin);
      if (journaled) {
        // The spool is not ours to write: this batch's rest stays in its
        // journal, where the next writer finds it.
        journal_kept = true;
        std::vector<pending_record> rest;
        for (const pending_record& p : left)
          if (p.origin == origin) rest.push_back(p);
        // With 5 records and none stored, the journal already holds the rest and is left alone;
        // with 2 stored, it is rewritten with the other 3. If that fails, it still holds all 5,
        // and the held origin keeps the progress that lets the 2 be skipped.
        if (rest.size() != own.size() && !spool_store(journal->path(), rest))
          sys_log(LOG_ERR, "cannot write spool %s: %m; it stays as it was\n", journal->path().c_str());
        result.spooled = static_cast<uint32_t>(rest.size());
        sys_log(LOG_WARNING, "%zu records kept in spool %s\n", rest.size(), journal->path().c_str());
      } else {
        result.lost = static_cast<uint32_t>(own_left);
        sys_log(LOG_ERR, "cannot write spool %s, %u records lost\n", spool.c_str(), result.lost);
      }
    }
  }
  // At this point each record of the batch is stored or in the spool, so the journal is no longer
  // needed.
  if (journaled && !journal_kept && unlink(journal->path().c_str()) != 0 && errno != ENOENT)
    sys_log(LOG_ERR, "cannot remove spool %s: %m\n", journal->path().c_str());

  // What guards a record against a second write is needed only while a
  // journal or spool can bring it back.
  std::set<std::string_view> seen;
  std::vector<std::string_view> settled;
  // An origin is settled only when none of its records is held, and is listed once: records of A,
  // A and B with B held give just A.
  for (const pending_record& p : all)
    if (!still_held.contains(p.origin) && seen.insert(p.origin).second) settled.push_back(p.origin);
  if (session != nullptr) {
    std::string error;
    if (!session->forget_origins(settled, &error)) DBG(DBG_ERROR, "progress rows stay: %s\n", error.c_str());
  }
  if (text != nullptr) {
    text->forget(settled);
    // finish runs whatever the status, but its error is taken only when nothing failed earlier, so
    // the first failure is the one reported.
    if (int error = text->finish(); error != 0 && result.status == store_status::ok) {
      result.status = store_status::file_write_failed;
      result.error = error;
    }
  }
  fault_point("writer-done");
  // Set this late because the cleanup calls above may have changed errno.
  errno = result.error;
  return result;
}

// The status alone counts; the numbers of spooled and lost records do not change the exit code.
int store_exit_status(const store_result& result) {
  switch (result.status) {
    case store_status::ok: return 0;
    case store_status::db_unavailable: return 255;
    default: return 1;
  }
}

void log_store_failure(const store_result& result) {
  const config& conf = current_config();
  switch (result.status) {
    case store_status::ok:
    case store_status::db_unavailable:
      return;
    case store_status::file_open_failed:
      // Put back into errno because %m in the message reads it.
      errno = result.error;
      sys_log(LOG_ERR, "error opening file %s: %m\n", conf.filename.c_str());
      return;
    case store_status::file_write_failed:
      errno = result.error;
      sys_log(LOG_ERR, "error writing to file %s: %m\n", conf.filename.c_str());
      return;
    case store_status::db_write_failed:
      errno = result.error;
      sys_log(LOG_ERR, "error writing to database %s: %m\n", conf.mysqldatabase.c_str());
      return;
  }
}

// Returns the number of records lost: 0 once the batch is in the spool or a side spool, otherwise
// its full size.
uint32_t spool_records(ipdata* const* list, uint32_t count, int lock_wait_ms) {
  const config& conf = current_config();
  const std::string spool = spool_path(conf.dumpname);
  const std::string origin = new_origin();
  std::vector<pending_record> own = own_records(list, origin, count);
  if (own.empty()) return 0;
  {
    // The lock lives only in this block, so it is released before the side spool is written.
    std::unique_ptr<spool_lock> lock = spool_lock::acquire(spool, lock_wait_ms);
    std::vector<spooled_record> loaded;
    if (lock != nullptr && spool_load(spool, loaded)) {
      std::vector<pending_record> all = pending_from(loaded);
      all.insert(all.end(), own.begin(), own.end());
      // The spool is replaced with its old records plus the new ones; leaving out the loaded ones
      // would drop them.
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
