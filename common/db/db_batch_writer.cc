#include "common/db/db_batch_writer.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/db/db_statements.h"
#include "common/base/debug_log.h"
#include "common/base/fault_point.h"

namespace {

enum class batch_verdict { committed, refused, conflict, stop };

// What one connection did with its share of the records.
struct worker_result {
  std::vector<size_t> committed;  // places of the records it committed
  size_t conflict_retries = 0;
  size_t conflicts_given_up = 0;
  unowned_traffic unowned;        // of the records it committed
  bool failed = false;
  std::string error;              // the first failure
};

// The batches of one connection, their transactions, and the search for
// refused records. Logs nothing: several of these run at once.
//
// On a cluster node the connections of one write send their rows side by
// side, but take turns at the charge: a connection sends its charge, the
// last statement of a batch, and commits while it holds the turn, and the
// others wait for the turn without a row of vgroups locked. Without the
// turn a connection whose charge waited on a sibling's account rows held
// the rows it had already locked all through the sibling's trip through
// certification, and a write set from another node that met any of them
// aborted the waiting transaction: batches of the same write fell again
// and again until their tries ran out. A plain server aborts no waiting
// transaction, and there a charge that waits for a row another program
// holds keeps only its own batch waiting, not its siblings too.
class batch_writer {
 public:
  batch_writer(db_session& session, const std::vector<pending_record>& records, const config& conf,
               const db_write_options& options, const staff_index& index, std::mutex& charge_turn,
               worker_result& result)
      : session_(session), records_(records), options_(options), result_(result), charge_turn_(charge_turn),
        statements_(conf, index, options.rows_per_insert, clock_or_system(options.clock), session),
        pause_seed_(static_cast<unsigned>(getpid()) ^
                    static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))) {}

  void store_all(const size_t* places, size_t count) {
    const size_t limit = std::max<size_t>(1, options_.batch_records);
    for (size_t at = 0; at < count; at += limit)
      if (!store_range(places + at, std::min(limit, count - at))) return;
  }

 private:
  // Stores the records at these places as one transaction, or, when the
  // server refuses it, in halves down to single records.
  bool store_range(const size_t* first, size_t count) {
    batch_verdict v = try_batch(first, count);
    for (int retry = 0; v == batch_verdict::conflict && retry < options_.conflict_retries; ++retry) {
      ++result_.conflict_retries;
      // The other side's commit is being applied: a short, growing pause,
      // uneven so that two writers that collided do not collide again.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (retry + 1) + (pause_seed_++ * 7) % 11));
      v = try_batch(first, count);
    }
    if (v == batch_verdict::conflict) {
      ++result_.conflicts_given_up;
      note_failure(conflict_error_);
      return false;
    }
    if (v == batch_verdict::committed) {
      result_.committed.insert(result_.committed.end(), first, first + count);
      return true;
    }
    if (v == batch_verdict::stop) return false;
    if (count == 1) return ++refused_ < options_.refusals_before_stop;
    size_t half = count / 2;
    return store_range(first, half) && store_range(first + half, count - half);
  }

  void note_failure(const std::string& error) {
    if (result_.failed) return;
    result_.failed = true;
    result_.error = error;
  }

  batch_verdict try_batch(const size_t* first, size_t count) {
    if (!statements_.build(records_, first, count, batch_)) {
      note_failure("a value cannot be quoted");
      return batch_verdict::stop;
    }
    std::string error;
    int code = 0;
    // On SQLite this waits for the file's write lock, at most its busy
    // time-out: a batch that cannot have it waits in the spool.
    if (!session_.execute(session_.dialect().begin, &error, &code)) {
      note_failure(error);
      return batch_verdict::stop;
    }
    auto failed = [&] {
      session_.execute("rollback");
      switch (classify_failure(session_.dialect(), code)) {
        case db_failure::conflict:
          conflict_error_ = error;
          return batch_verdict::conflict;
        case db_failure::stop:
          note_failure(error);
          return batch_verdict::stop;
        case db_failure::refused:
          break;
      }
      note_failure(error);
      return batch_verdict::refused;
    };
    // Everything but the charge, which goes last (batch_statements).
    const size_t charge = batch_.size() - 1;
    for (size_t i = 0; i < charge; ++i)
      if (!session_.execute(batch_[i], &error, &code)) return failed();
    std::unique_lock<std::mutex> turn(charge_turn_, std::defer_lock);
    if (session_.galera()) turn.lock();
    if (!session_.execute(batch_[charge], &error, &code)) return failed();
    // The flush's note goes with its rows: a reader who finds them finds it.
    if (options_.mark != nullptr) {
      if (started_note_.empty() && !session_.started_note(*options_.mark, started_note_)) {
        session_.execute("rollback");
        note_failure("a value cannot be quoted");
        return batch_verdict::stop;
      }
      if (!session_.execute(started_note_, &error, &code)) return failed();
    }
    // A failed commit may or may not have happened: stop here, and let the
    // progress rows tell the next writer. A conflict at commit is certain:
    // the transaction was rolled back.
    if (!session_.execute("commit", &error, &code)) {
      if (session_.dialect().server && code == ER_LOCK_DEADLOCK) {
        conflict_error_ = error;
        return batch_verdict::conflict;
      }
      note_failure(error);
      return batch_verdict::stop;
    }
    count_unowned(statements_.unowned());
    fault_point("writer-committed");
    return batch_verdict::committed;
  }

  // A committed batch's records of no staff network, for the write's log
  // line and, at once, for the agent: a writer killed after this commit has
  // counted them, and the next one finds them stored and does not again.
  void count_unowned(const unowned_traffic& batch) {
    if (batch.records == 0) return;
    result_.unowned.add(batch);
    if (options_.counts == nullptr) return;
    options_.counts->unowned_records.fetch_add(batch.records, std::memory_order_relaxed);
    options_.counts->unowned_bytes.fetch_add(batch.bytes, std::memory_order_relaxed);
  }

  db_session& session_;
  const std::vector<pending_record>& records_;
  const db_write_options& options_;
  worker_result& result_;
  std::mutex& charge_turn_;  // shared by the connections of one write
  batch_statements statements_;
  std::vector<std::string> batch_;
  int refused_ = 0;
  unsigned pause_seed_;
  std::string conflict_error_;
  std::string started_note_;
};

// The server parses a long insert on one core: more connections, each with
// its own run of whole batches, store faster. Extra connections that cannot
// be had leave their share to the ones that could, and so does one whose
// thread cannot be started: the session's own thread stores it afterwards.
std::vector<worker_result> store_side_by_side(db_session& session, const std::vector<pending_record>& records,
                                              const std::vector<size_t>& places, const config& conf,
                                              const db_write_options& options) {
  const size_t limit = std::max<size_t>(1, options.batch_records);
  const size_t batches = (places.size() + limit - 1) / limit;
  std::vector<std::unique_ptr<db_session>> sessions;
  // An SQLite file has one write lock: its writer stores on one connection.
  const int connections = session.dialect().server ? std::max(1, options.connections) : 1;
  size_t wanted = std::min<size_t>(connections, std::max<size_t>(1, batches));
  for (size_t w = 1; w < wanted; ++w) {
    std::unique_ptr<db_session> extra = session.sibling(conf);
    if (extra == nullptr) break;
    sessions.push_back(std::move(extra));
  }
  const size_t workers = 1 + sessions.size();
  const size_t batches_each = (batches + workers - 1) / std::max<size_t>(1, workers);
  auto share = [&](size_t w, size_t& begin, size_t& count) {
    begin = std::min(places.size(), w * batches_each * limit);
    count = std::min(places.size() - begin, batches_each * limit);
  };

  staff_index index(session.staff(), session.staff6());
  std::mutex charge_turn;
  std::vector<worker_result> results(workers);
  auto run = [&](db_session& on, size_t w) {
    size_t begin = 0, count = 0;
    share(w, begin, count);
    batch_writer(on, records, conf, options, index, charge_turn, results[w]).store_all(places.data() + begin, count);
  };
  std::vector<std::thread> threads;
  std::vector<size_t> not_started;
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back([&, w] { run(*sessions[w - 1], w); });
    } catch (const std::system_error&) {
      not_started.push_back(w);
    }
  }
  run(session, 0);
  for (std::thread& t : threads) t.join();
  for (size_t w : not_started) run(*sessions[w - 1], w);
  return results;
}

}  // namespace

db_store_outcome store_batches(db_session& session, const std::vector<pending_record>& records, const config& conf,
                               const db_write_options& options) {
  db_store_outcome outcome;
  outcome.stored.assign(records.size(), false);
  if (records.empty()) return outcome;

  session.warn_if_not_transactional(conf);
  if (!session.progress_table_ready(conf, outcome.error)) {
    outcome.status = db_status::statement_failed;
    sys_log(LOG_ERR, "database statement failed: %s\n", outcome.error.c_str());
    return outcome;
  }
  if (!session.columns_hold_ipv6(conf, records, outcome.error)) {
    outcome.status = db_status::statement_failed;
    return outcome;
  }
  if (!session.find_committed(records, outcome.stored, outcome.already_stored, outcome.error)) {
    outcome.status = db_status::statement_failed;
    return outcome;
  }

  // Without flush_progress the rows are stored all the same: only a reader
  // who adds the dump file loses its way to count them once.
  db_write_options noted = options;
  if (noted.mark != nullptr && noted.mark->valid()) {
    std::string note_error;
    outcome.flush_noted = session.flush_notes_ready(conf, noted.mark->agent, note_error);
    if (!outcome.flush_noted)
      sys_log(LOG_WARNING,
              "table flush_progress cannot be used (%s): a report that adds the dump file %s may count this "
              "flush's records twice; load schema.sql into database %s\n",
              note_error.c_str(), conf.dumpname.c_str(), conf.mysqldatabase.c_str());
  }
  if (!outcome.flush_noted) noted.mark = nullptr;

  std::vector<size_t> places;
  for (size_t i = 0; i < records.size(); ++i)
    if (!outcome.stored[i]) places.push_back(i);
  for (const worker_result& r : store_side_by_side(session, records, places, conf, noted)) {
    for (size_t place : r.committed) outcome.stored[place] = true;
    outcome.newly_stored += r.committed.size();
    outcome.conflict_retries += r.conflict_retries;
    outcome.conflicts_given_up += r.conflicts_given_up;
    outcome.unowned.add(r.unowned);
    if (r.failed && outcome.status == db_status::ok) {
      outcome.status = db_status::statement_failed;
      outcome.error = r.error;
    }
  }
  if (outcome.status != db_status::ok) sys_log(LOG_ERR, "database statement failed: %s\n", outcome.error.c_str());
  return outcome;
}

db_store_outcome write_records(db_session& session, const std::vector<pending_record>& records, const config& conf,
                               const db_write_options& options) {
  std::string error;
  bool staff_missing = false;
  if (!session.read_staff(&error, &staff_missing)) {
    db_store_outcome outcome;
    outcome.status = db_status::statement_failed;
    outcome.error = error;
    outcome.stored.assign(records.size(), false);
    sys_log(LOG_ERR, "database statement failed: %s\n", error.c_str());
    // The first table every writer reads: its absence is a database that
    // never got the schema, and the server's text does not say what to do.
    if (staff_missing)
      sys_log(LOG_ERR, "table staff is missing: load %s into database %s\n", session.dialect().schema_file,
              conf.mysqldatabase.c_str());
    return outcome;
  }
  return store_batches(session, records, conf, options);
}

db_store_outcome do_write_list_db(const std::vector<pending_record>& records, const config& conf,
                                  const db_write_options& options) {
  db_status status = db_status::ok;
  std::unique_ptr<db_session> session = db_session::open(conf, status);
  if (session == nullptr) {
    db_store_outcome outcome;
    outcome.status = status;
    outcome.stored.assign(records.size(), false);
    return outcome;
  }
  return write_records(*session, records, conf, options);
}
