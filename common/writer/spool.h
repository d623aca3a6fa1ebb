// The spool files: traffic records that a writer could not store, kept in a
// file next to the dump file until the next writer stores them, so that no
// record is lost when the text log or the database fails. Their text is
// spool_format.h.
//
// File "<dumpfile>.spool", owned by the agent's user, mode 0600. The
// database writer records the ranges it commits under the records' names in
// the same transaction, so a record that a killed writer had already
// committed is not stored a second time.
//
// The file is only ever replaced whole (written to "<spool>.tmp", synced,
// renamed into place), so a crash leaves either the old or the new spool. A
// file that does not parse (wrong version line, a bad line, a missing or
// wrong end line) is moved aside to "<spool>.bad.<seconds>" and logged,
// never read again and never deleted. Writers take "<spool>.lock" (flock)
// while they read, store and replace the spool.
//
// A stop that finds the lock held (a writer still at work) puts its records
// in a side spool "<spool>.<origin>" of the same format instead; the next
// writer takes the side spools in with the spool and removes them once the
// spool holds what is left. A record found twice (same origin and seq) is
// one record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/pending_record.h"
#include "common/base/unique_fd.h"

// The text of a spool holding these records written to fd. False with errno.
bool write_spool(int fd, const std::vector<pending_record>& records);

// "<dumpname>.spool"
std::string spool_path(const std::string& dumpname);

// The exclusive lock of a spool, held for the life of the object.
class spool_lock {
 public:
  // Waits up to wait_ms for the lock; null when it cannot be had (logged).
  static std::unique_ptr<spool_lock> acquire(const std::string& spool, int wait_ms);

 private:
  explicit spool_lock(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;
};

// Reads the spool into out (empty when there is none). A spool that does not
// parse, or that is not a regular file of ours closed to others, is logged at
// LOG_ERR and left out; one that does not parse is also moved aside. Returns
// false only when an existing spool could not be read at all (errno set): the
// caller must then leave it in place.
bool spool_load(const std::string& spool, std::vector<spooled_record>& out);

// Replaces the spool with these records, or removes it when there are none.
// False with errno set when that failed; the previous spool is then intact.
bool spool_store(const std::string& spool, const std::vector<pending_record>& records);

// The side spools beside the spool, oldest first.
std::vector<std::string> spool_side_files(const std::string& spool);

// "<spool>.<origin>"
std::string spool_side_path(const std::string& spool, const std::string& origin);

// Adds the records of another loaded spool to into, leaving out those that
// into already holds (same origin and seq).
void spool_merge(std::vector<spooled_record>& into, std::vector<spooled_record>&& more);
