/*
 * Keeps a batch on disk under a flock that belongs to the open file, not to its name. create makes
 * and locks the unfinished file, commit fills it through the same descriptor and renames it, and
 * unfinished compares device and inode to tell whether that file still has its first name. take
 * locks an existing side spool by path.
 */
#include "common/writer/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/base/unique_fd.h"
#include "common/base/write_all.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::unique_ptr<writer_journal> writer_journal::create(const std::string& spool, const std::string& origin) {
  std::string path = spool_side_path(spool, origin);
  std::string unfinished = path + ".new";
  unique_fd fd = open_with_mode(unfinished.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd.valid()) return nullptr;
  struct stat st {};
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.get(), &st) != 0) {
    int saved = errno;
    unlink(unfinished.c_str());
    errno = saved;
    return nullptr;
  }
  return std::unique_ptr<writer_journal>(
      new writer_journal(std::move(fd), st.st_dev, st.st_ino, origin, std::move(path)));
}

bool writer_journal::commit(const std::vector<pending_record>& records) {
  // No fsync: the journal is there for a writer that dies, not for a
  // machine that stops, which takes the agent's table with it as well.
  std::string unfinished = unfinished_path();
  // The rename changes only the name: descriptor and lock stay with the inode, so the journal
  // appears under its final name already locked.
  if (write_spool(fd_.get(), records) && rename(unfinished.c_str(), path_.c_str()) == 0) return true;
  int saved = errno;
  unlink(unfinished.c_str());
  errno = saved;
  return false;
}

bool writer_journal::unfinished() const {
  struct stat st {};
  if (lstat(unfinished_path().c_str(), &st) != 0) return false;
  struct stat ours {};
  ours.st_dev = dev_;
  ours.st_ino = ino_;
  return same_file(st, ours);
}

void writer_journal::discard() {
  if (unfinished()) unlink(unfinished_path().c_str());
}

std::unique_ptr<held_side_spool> held_side_spool::take(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return nullptr;
  struct stat held {};
  struct stat named {};
  // The name is checked after locking, because the file may have been renamed or unlinked between
  // open and flock, and the lock would then guard an inode the path no longer leads to.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.get(), &held) != 0 || lstat(path.c_str(), &named) != 0 ||
      !same_file(held, named))
    return nullptr;
  return std::unique_ptr<held_side_spool>(new held_side_spool(std::move(fd), path));
}
