// A writer's journal: the batch a flush handed to a writer child, kept as a
// side spool "<spool>.<origin>" (format of spool.h) for as long as the writer
// works on it, so that a writer that dies at any moment leaves its records on
// disk for the next writer.
//
// The agent creates the journal as "<spool>.<origin>.new" and takes its
// flock before it forks the writer; the child inherits the descriptor, and
// with it the lock, writes its batch into it and renames it into place
// before it stores anything. So:
//   - while "<spool>.<origin>.new" is still the agent's file, the writer has
//     stored nothing and the agent, which kept the records, gives them back
//     to its table when the writer died;
//   - once renamed, the journal holds the records, locked until both the
//     writer and the agent let go; a later writer takes in only side spools
//     whose lock it can have, so never one whose writer is at work.
// A writer that has stored everything removes its journal; one that could
// not store everything leaves what is left in the spool (or in its journal,
// when the spool's lock was busy).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/writer/spool.h"
#include "common/base/unique_fd.h"

class writer_journal {
 public:
  // Creates and locks "<spool>.<origin>.new"; null with errno when it cannot.
  static std::unique_ptr<writer_journal> create(const std::string& spool, const std::string& origin);

  // The writer's side: the records, then the rename into place. False with
  // errno when that failed; the unfinished file is then removed, so that the
  // agent does not take the records back from a writer that goes on with
  // them.
  bool commit(const std::vector<pending_record>& records);

  // The agent's side, after the writer ended: true while the unfinished file
  // is still the one this object made, so the writer stored nothing.
  bool unfinished() const;

  // Removes the unfinished file (the agent took the records back).
  void discard();

  const std::string& origin() const { return origin_; }
  const std::string& path() const { return path_; }

 private:
  writer_journal(unique_fd fd, dev_t dev, ino_t ino, std::string origin, std::string path)
      : fd_(std::move(fd)), dev_(dev), ino_(ino), origin_(std::move(origin)), path_(std::move(path)) {}
  std::string unfinished_path() const { return path_ + ".new"; }

  unique_fd fd_;
  dev_t dev_;
  ino_t ino_;
  std::string origin_;
  std::string path_;
};

// A side spool taken in by a writer: its lock is held until the object goes,
// so no other writer takes it in as well.
class held_side_spool {
 public:
  // Null when another process holds it (a writer at work on it), or it is
  // gone or not what the name shows any more.
  static std::unique_ptr<held_side_spool> take(const std::string& path);
  const std::string& path() const { return path_; }

 private:
  held_side_spool(unique_fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  unique_fd fd_;
  std::string path_;
};
