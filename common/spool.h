// The spool: traffic records that a writer could not store, kept in a file
// next to the dump file until the next writer stores them, so that no record
// is lost when the text log or the database fails.
//
// File "<dumpfile>.spool", owned by the agent's user, mode 0600. Text, one
// item a line, each line ended by LF, columns separated by TAB:
//
//   tollmark-spool 2
//   <origin> <seq> <src> <dst> <proto> <srcport> <dstport> <bytes> <bytesout>
//     <count> <from> <when> <has_user> <devname> <user>          (one line)
//   ...
//   end <number of records>
//
// Every field of the record is kept, whatever "disable" says. Addresses are
// dotted quads, times are seconds since the epoch, has_user is 0 or 1;
// devname and user escape backslash, TAB, LF and CR as \\ \t \n \r. origin
// (32 hex digits) and seq name the record for good: origin is the writer (or
// final flush) that first took the record from the agent, seq its place
// there. The database writer records the ranges it commits under these names
// in the same transaction, so a record that a killed writer had already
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
//
// bytes, bytesout and count go up to 2^64 - 1. Spools of version 1
// ("tollmark-spool 1", written while the sums were 32-bit) have the same
// lines with these three below 2^32; they are still read, and a writer
// replaces them with version 2. Without a user (has_user 0) the user column
// is written empty and not read.
#pragma once

#include <cstdint>
#include <ctime>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/pending_record.h"

// The version every spool is written in.
constexpr const char* SPOOL_VERSION_LINE = "tollmark-spool 2";

// Pure: the text of a spool holding these records.
std::string format_spool(const std::vector<pending_record>& records);
// The same text written to fd, in pieces. False with errno.
bool write_spool(int fd, const std::vector<pending_record>& records);

// Pure: reads a whole spool text of version 1 or 2. False (with a message
// naming the line) when the text is not a complete spool of either; out is
// then unspecified.
bool parse_spool(std::istream& in, std::vector<spooled_record>& out, std::string& error);

// "<dumpname>.spool"
std::string spool_path(const std::string& dumpname);

// The exclusive lock of a spool, held for the life of the object.
class spool_lock {
 public:
  // Waits up to wait_ms for the lock; null when it cannot be had (logged).
  static std::unique_ptr<spool_lock> acquire(const std::string& spool, int wait_ms);
  ~spool_lock();
  spool_lock(const spool_lock&) = delete;
  spool_lock& operator=(const spool_lock&) = delete;

 private:
  explicit spool_lock(int fd) : fd_(fd) {}
  int fd_;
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
