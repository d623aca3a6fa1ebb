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
#include "common/db_writer.h"
#include "common/debug_log.h"
#include "common/record_line.h"
#include "common/spool.h"

namespace {

// A writer normally finds the lock free: writers never overlap, and the
// final flush spools only when no writer is left.
constexpr int WRITER_LOCK_WAIT_MS = 10000;

const config& current_config() {
  static const config defaults;
  return cfg ? *cfg : defaults;
}

std::vector<pending_record> own_records(ipdata* const* list, const std::string& origin, uint32_t count) {
  std::vector<pending_record> out;
  out.reserve(count);
  uint64_t seq = 0;
  for (const ipdata* r : table_records(list)) out.push_back({r, origin, ++seq});
  return out;
}

// The text log: every record whose line reached the file is stored.
void store_to_text_log(const config& conf, const std::vector<pending_record>& all, line_clock clock,
                       std::vector<bool>& stored, store_result& result) {
  int fd = open(conf.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    result.status = store_status::file_open_failed;
    result.error = errno;
    return;
  }
  std::vector<const ipdata*> records;
  records.reserve(all.size());
  for (const pending_record& p : all) records.push_back(p.record);
  size_t written = 0;
  if (append_record_lines(fd, records, conf, clock, &written) != 0) {
    result.status = store_status::file_write_failed;
    result.error = errno;
  }
  std::fill(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(written), true);
  // The lines went out with write(2): a failing close no longer takes them
  // back, it is only reported.
  if (close(fd) != 0 && result.status == store_status::ok) {
    result.status = store_status::file_write_failed;
    result.error = errno;
  }
}

time_t system_time() { return time(nullptr); }

}  // namespace

bool writes_text_log(const config& conf) {
  return conf.writemode.empty() || strcasecmp(conf.writemode.c_str(), "file") == 0;
}

store_result store_records(ipdata* const* list, uint32_t count, const store_options& options) {
  const line_clock clock = options.clock != nullptr ? options.clock : system_time;
  const config& conf = current_config();
  const std::string spool = spool_path(conf.dumpname);
  const std::string origin = new_origin();
  store_result result;

  std::unique_ptr<spool_lock> lock = spool_lock::acquire(spool, WRITER_LOCK_WAIT_MS);
  bool can_spool = lock != nullptr;
  std::vector<spooled_record> loaded;
  if (can_spool && !spool_load(spool, loaded)) {
    sys_log(LOG_ERR, "cannot read spool %s: %m; it stays for a later writer\n", spool.c_str());
    can_spool = false;
    loaded.clear();
  }
  // What a stop left beside the spool while a writer held the lock.
  std::vector<std::string> sides;
  if (can_spool) {
    for (const std::string& side : spool_side_files(spool)) {
      std::vector<spooled_record> more;
      if (!spool_load(side, more)) {
        sys_log(LOG_ERR, "cannot read spool %s: %m; it stays for a later writer\n", side.c_str());
        continue;
      }
      spool_merge(loaded, std::move(more));
      sides.push_back(side);
    }
  }
  if (!loaded.empty()) DBG(DBG_STATE, "spool %s: %zu records to store first\n", spool.c_str(), loaded.size());

  std::vector<pending_record> all = pending_from(loaded);
  std::vector<pending_record> own = own_records(list, origin, count);
  all.insert(all.end(), own.begin(), own.end());
  std::vector<bool> stored(all.size(), false);

  std::unique_ptr<db_session> session;
  if (writes_text_log(conf)) {
    store_to_text_log(conf, all, clock, stored, result);
  } else {
    db_status status = db_status::ok;
    session = db_session::open(conf, status);
    std::string error;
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
      db_store_outcome outcome = session->store(all, conf, db_options);
      stored = std::move(outcome.stored);
      if (outcome.status != db_status::ok) {
        result.status = store_status::db_write_failed;
        result.error = EIO;
      }
    }
  }

  std::vector<pending_record> left;
  for (size_t i = 0; i < all.size(); ++i) {
    if (stored[i])
      ++result.stored;
    else
      left.push_back(all[i]);
  }

  bool spool_current = left.empty() && loaded.empty() && sides.empty();
  if (!spool_current && can_spool) {
    if (spool_store(spool, left)) {
      spool_current = true;
      result.spooled = static_cast<uint32_t>(left.size());
      if (!left.empty()) sys_log(LOG_WARNING, "%zu records kept in spool %s\n", left.size(), spool.c_str());
    } else if (left.empty()) {
      // The stored records are still in the spool: the next writer finds
      // them there (the database skips what it already has).
      sys_log(LOG_ERR, "cannot remove spool %s: %m\n", spool.c_str());
    } else {
      result.lost = static_cast<uint32_t>(left.size());
      sys_log(LOG_ERR, "cannot write spool %s: %m, %u records lost\n", spool.c_str(), result.lost);
    }
  } else if (!left.empty()) {
    result.lost = static_cast<uint32_t>(left.size());
    sys_log(LOG_ERR, "cannot write spool %s, %u records lost\n", spool.c_str(), result.lost);
  }

  // The spool now holds what the side spools held and is still unstored.
  if (spool_current)
    for (const std::string& side : sides)
      if (unlink(side.c_str()) != 0 && errno != ENOENT)
        sys_log(LOG_ERR, "cannot remove spool %s: %m\n", side.c_str());

  // Progress rows are needed only while a spool names their origin.
  if (session != nullptr && spool_current) {
    std::set<std::string_view> still_spooled;
    for (const pending_record& p : left) still_spooled.insert(p.origin);
    std::set<std::string_view> seen;
    std::vector<std::string_view> done;
    for (const pending_record& p : all)
      if (!still_spooled.contains(p.origin) && seen.insert(p.origin).second) done.push_back(p.origin);
    std::string error;
    if (!session->forget_origins(done, &error)) DBG(DBG_ERROR, "progress rows stay: %s\n", error.c_str());
  }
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

void log_store_failure(const store_result& result) {
  const config& conf = current_config();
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
      errno = result.error;
      sys_log(LOG_ERR, "error writing to database %s: %m\n", conf.mysqldatabase.c_str());
      return;
  }
}

uint32_t spool_records(ipdata* const* list, uint32_t count, int lock_wait_ms) {
  const config& conf = current_config();
  const std::string spool = spool_path(conf.dumpname);
  const std::string origin = new_origin();
  std::vector<pending_record> own = own_records(list, origin, count);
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
