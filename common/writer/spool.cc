/*
 * Reads, replaces and locks spool files and finds the side spools beside them. A writer takes
 * spool_lock, loads the spool, merges side spools into it by origin and seq, and stores what is
 * left while it still holds the lock. The lock is on a separate file because each store puts a new
 * inode under the spool's name, which would leave a lock on the spool itself behind.
 */
#include "common/writer/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "common/base/debug_log.h"
#include "common/records/spool_format.h"
#include "common/base/unique_fd.h"
#include "common/base/write_all.h"

namespace {

// The directory entry of a rename or unlink reaches the disk only with the
// directory synced.
void sync_directory_of(const std::string& path) {
  // The part before the last slash: "a.spool" gives ".", "/a.spool" gives "/", and "/x/a.spool"
  // gives "/x".
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

// The directory stream's owner: closed whichever way the walk ends.
struct directory_closer {
  void operator()(DIR* d) const { closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, directory_closer>;

bool private_file_of_ours(const struct stat& st) {
  // The mask 077 covers the group and other bits: mode 0600 passes, while 0640 leaves 040 and is
  // refused.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

bool write_spool(int fd, const std::vector<pending_record>& records) {
  return emit_spool(records, [&](std::string_view piece) { return write_all(fd, piece); });
}

std::string spool_path(const std::string& dumpname) { return dumpname + ".spool"; }

std::unique_ptr<spool_lock> spool_lock::acquire(const std::string& spool, int wait_ms) {
  std::string name = spool + ".lock";
  unique_fd fd(open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    sys_log(LOG_ERR, "cannot open spool lock %s: %m\n", name.c_str());
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !private_file_of_ours(st)) {
    sys_log(LOG_ERR, "spool lock %s is not a private file of ours\n", name.c_str());
    return nullptr;
  }
  constexpr int step_ms = 20;
  // The lock is tried before the time is checked, so a wait of 0 still gets one try. With 50, the
  // tries come at 0, 20, 40 and 60, and the last one gives up.
  for (int waited = 0;; waited += step_ms) {
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<spool_lock>(new spool_lock(std::move(fd)));
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (waited >= wait_ms) {
      // The last try may have ended with EINTR; the log line below should name the busy lock
      // instead.
      errno = EWOULDBLOCK;
      break;
    }
    struct timespec pause {0, step_ms * 1000000L};
    nanosleep(&pause, nullptr);
  }
  sys_log(LOG_ERR, "cannot lock spool %s: %m\n", name.c_str());
  return nullptr;
}

bool spool_load(const std::string& spool, std::vector<spooled_record>& out) {
  out.clear();
  unique_fd fd(open(spool.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // No spool means nothing is waiting, which is success with out left empty.
    if (errno == ENOENT) return true;
    if (errno == ELOOP) {
      sys_log(LOG_ERR, "spool %s is a symbolic link, not read\n", spool.c_str());
      return true;
    }
    return false;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  if (!private_file_of_ours(st)) {
    fd.reset();
    sys_log(LOG_ERR, "spool %s is not a private file of ours, not read\n", spool.c_str());
    return true;
  }
  std::string text;
  if (!read_all(fd.get(), text)) return false;
  fd.reset();
  std::string error;
  std::istringstream in(text);
  if (parse_spool(in, out, error)) return true;
  // Records parsed ahead of the damage are dropped too, so a damaged spool yields none rather than
  // a part.
  out.clear();
  std::string aside = spool + ".bad." + std::to_string(static_cast<long long>(time(nullptr)));
  if (rename(spool.c_str(), aside.c_str()) == 0) {
    sync_directory_of(spool);
    sys_log(LOG_ERR, "spool %s is damaged (%s), moved to %s\n", spool.c_str(), error.c_str(), aside.c_str());
    return true;
  }
  // Logging may change errno, and the caller is to see why the rename failed.
  int saved = errno;
  sys_log(LOG_ERR, "spool %s is damaged (%s) and cannot be moved aside: %m\n", spool.c_str(), error.c_str());
  errno = saved;
  return false;
}

bool spool_store(const std::string& spool, const std::vector<pending_record>& records) {
  if (records.empty()) {
    if (unlink(spool.c_str()) != 0 && errno != ENOENT) return false;
    sync_directory_of(spool);
    return true;
  }
  std::string tmp = spool + ".tmp";
  // Whatever a killed writer left there is not the spool; the lock is ours.
  unlink(tmp.c_str());
  unique_fd fd = open_with_mode(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd.valid()) return false;
  // The data is synced before the rename, or a crash could leave the spool's name on a file whose
  // contents never reached the disk.
  bool ok = write_spool(fd.get(), records) && fsync(fd.get()) == 0;
  int saved = errno;
  // A failed close counts as a failed write, but its errno is taken only when no earlier step
  // failed, so the first cause is reported.
  if (fd.close() != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), spool.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  sync_directory_of(spool);
  return true;
}

std::vector<std::string> spool_side_files(const std::string& spool) {
  size_t slash = spool.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : spool.substr(0, slash);
  // The trailing dot keeps the spool itself out of the matches; what follows it must also pass
  // valid_origin.
  std::string prefix = (slash == std::string::npos ? spool : spool.substr(slash + 1)) + ".";
  std::vector<std::pair<struct timespec, std::string>> found;
  unique_dir d(opendir(dir.c_str()));
  if (d == nullptr) return {};
  while (struct dirent* e = readdir(d.get())) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || !valid_origin(name.substr(prefix.size()))) continue;
    std::string path = (slash == std::string::npos ? std::string() : dir + "/") + std::string(name);
    struct stat st {};
    // A file that vanished since readdir, such as a journal its writer removed, is skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    found.emplace_back(st.st_mtim, path);
  }
  d.reset();
  // Equal modification times fall back to the path, so the order does not depend on how the
  // directory lists its entries.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string spool_side_path(const std::string& spool, const std::string& origin) { return spool + "." + origin; }

void spool_merge(std::vector<spooled_record>& into, std::vector<spooled_record>&& more) {
  // Seeded from into and extended while merging, so repeats within more are dropped as well: if
  // into has seq 1 of an origin and more has its 1, 2 and 2, a single 2 is added.
  std::set<std::pair<std::string, uint64_t>> held;
  for (const spooled_record& r : into) held.emplace(r.origin, r.seq);
  for (spooled_record& r : more)
    if (held.emplace(r.origin, r.seq).second) into.push_back(std::move(r));
}
