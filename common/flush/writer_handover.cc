#include "common/flush/writer_handover.h"

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <memory>

#include "common/table/chain_walk.h"
#include "common/flush/child_marker.h"
#include "common/config/config.h"
#include "common/base/debug_log.h"
#include "common/writer/journal.h"
#include "common/sys/proc_seam.h"
#include "common/writer/spool.h"
#include "common/table/traffic_table.h"

struct handed_batch {
  ipdata* chains[TABLE_BUCKETS] = {};
  uint32_t count = 0;
  chain_start start = chain_start::head;
  pid_t writer = 0;
  std::unique_ptr<writer_journal> journal;
};

writer_handover::writer_handover() = default;
// The records of a batch still kept are the record pool's, which takes them
// back with the rest; only the batch's own part goes here.
writer_handover::~writer_handover() = default;

namespace {

// All chains at once (chain_walk.h): a record is freed after its link was read.
void free_chains(ipdata** chains) {
  walk_chains<chain_fetch::whole>(chains, [](int, ipdata* record) { free_record(record); });
  for (int i = 0; i < TABLE_BUCKETS; ++i) chains[i] = nullptr;
}

void free_left(writer_handover& h) {
  if (h.left_to_exit == nullptr) return;
  free_chains(h.left_to_exit->chains);
  delete h.left_to_exit;
  h.left_to_exit = nullptr;
}

// A chain the other way round.
ipdata* turned(ipdata* chain) {
  ipdata* out = nullptr;
  while (chain != nullptr) {
    ipdata* record = chain;
    chain = chain->next;
    record->next = out;
    out = record;
  }
  return out;
}

// The records join the chains of their buckets in plist again (a record's
// bucket is the same in both tables), behind the records collecting there,
// each chain as the split would have handed it over.
void give_back_to_table(record_table& table, handed_batch& b) {
  for (int i = 0; i < TABLE_BUCKETS; ++i) {
    ipdata* chain = b.start == chain_start::tail ? turned(b.chains[i]) : b.chains[i];
    if (chain == nullptr) continue;
    ipdata** tail = &table.plist[i];
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = chain;
    b.chains[i] = nullptr;
  }
  table.plistsize += b.count;
  table.reindex();
}

}  // namespace

void handover_begin(writer_handover& handover, const record_table& table, const config& conf, uint32_t count,
                    chain_start chains, const flush_mark& mark) {
  std::unique_ptr<handed_batch>& batch = handover.batch;
  if (batch != nullptr) free_chains(batch->chains);
  batch = std::make_unique<handed_batch>();
  batch->count = count;
  batch->start = chains;
  for (int i = 0; i < TABLE_BUCKETS; ++i) batch->chains[i] = table.olist[i];
  if (count == 0) return;
  const std::string spool = spool_path(conf.dumpname);
  // The name the flush's dump file gives the batch (flush_identity.h).
  std::string origin = mark.origin;
  if (origin.empty()) origin = new_origin();
  batch->journal = writer_journal::create(spool, origin);
  if (batch->journal == nullptr)
    sys_log(LOG_ERR, "cannot create journal %s.new: %m; a writer that dies loses its records\n",
            spool_side_path(spool, origin).c_str());
}

void handover_forked(writer_handover& handover, record_table& table, pid_t writer) {
  const std::unique_ptr<handed_batch>& batch = handover.batch;
  if (batch == nullptr) return;
  batch->writer = writer;
  for (int i = 0; i < TABLE_BUCKETS; ++i) table.olist[i] = nullptr;
}

writer_journal* handover_journal(const writer_handover& handover) {
  return handover.batch != nullptr ? handover.batch->journal.get() : nullptr;
}

chain_start handover_chains(const writer_handover& handover) {
  return handover.batch != nullptr ? handover.batch->start : chain_start::head;
}

void handover_reset(writer_handover& handover) {
  if (handover.batch != nullptr) free_chains(handover.batch->chains);
  handover.batch.reset();
  free_left(handover);
  handover.leave_to_exit = false;
}

void handover_leave_to_exit(writer_handover& handover) { handover.leave_to_exit = true; }

uint32_t handover_records(const writer_handover& handover) {
  return handover.batch != nullptr ? handover.batch->count : 0;
}

void handover_settle(writer_handover& handover, record_table& table, pid_t pid, int status) {
  if (handover.batch == nullptr || pid != handover.batch->writer || pid <= 0) return;
  std::unique_ptr<handed_batch> done = std::move(handover.batch);
  const bool killed = WIFSIGNALED(status);
  const int sig = killed ? WTERMSIG(status) : 0;
  if (done->journal != nullptr && done->journal->unfinished()) {
    // It died before its journal held the batch, so it stored none of it.
    done->journal->discard();
    if (killed)
      sys_log(LOG_ERR, "writer %d killed by signal %d holding %u records; they go back to the table\n",
              static_cast<int>(pid), sig, static_cast<unsigned>(done->count));
    else
      sys_log(LOG_ERR, "writer %d ended with status %d before it took its %u records; they go back to the table\n",
              static_cast<int>(pid), WEXITSTATUS(status), static_cast<unsigned>(done->count));
    give_back_to_table(table, *done);
    return;
  }
  if (killed && done->count != 0) {
    struct stat st {};
    if (done->journal != nullptr && lstat(done->journal->path().c_str(), &st) == 0)
      sys_log(LOG_ERR, "writer %d killed by signal %d holding %u records; they wait in the spool\n",
              static_cast<int>(pid), sig, static_cast<unsigned>(done->count));
    else if (done->journal != nullptr)
      // It had removed its journal: every record was stored, or left in the
      // spool, before it died.
      sys_log(LOG_ERR, "writer %d killed by signal %d holding %u records; they were stored or spooled before it died\n",
              static_cast<int>(pid), sig, static_cast<unsigned>(done->count));
    else
      sys_log(LOG_ERR, "writer %d killed by signal %d holding %u records without a journal; they are lost\n",
              static_cast<int>(pid), sig, static_cast<unsigned>(done->count));
  }
  if (handover.leave_to_exit) {
    // Only the records stay: the journal's lock goes now, as it would.
    done->journal.reset();
    free_left(handover);
    handover.left_to_exit = done.release();
    return;
  }
  free_chains(done->chains);
}

bool handover_stop(writer_handover& handover, record_table& table) {
  const std::unique_ptr<handed_batch>& batch = handover.batch;
  if (batch == nullptr || batch->writer <= 0) return false;
  if (batch->journal == nullptr || !batch->journal->unfinished()) {
    if (batch->count != 0)
      sys_log(LOG_INFO, "writer %d still at work at the stop; its %u records are in its journal\n",
              static_cast<int>(batch->writer), static_cast<unsigned>(batch->count));
    return false;
  }
  pid_t writer = batch->writer;
  proc().kill(writer, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = proc().waitpid(writer, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != writer) return false;
  remove_marker_left(child_kind::writer, writer);
  handover_settle(handover, table, writer, status);
  return true;
}
