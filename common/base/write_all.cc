/*
 * Moves whole texts through descriptors despite short transfers and interrupted calls, and
 * replaces files by way of a temporary. replace_file opens it with open_with_mode, fills it with
 * write_all, closes it and only then renames it.
 */
#include "common/base/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

bool write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = EIO;
      return false;
    }
  }
  return true;
}

// On failure text keeps the bytes appended before the error.
bool read_all(int fd, std::string& text) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      text.append(buf, static_cast<size_t>(n));
    else if (n == 0)
      return true;
    else if (errno != EINTR)
      return false;
  }
}

unique_fd open_with_mode(const char* path, int flags, mode_t mode, bool* mode_set) {
  unique_fd fd(open(path, flags, mode));
  if (!fd.valid()) return fd;
  const bool set = fchmod(fd.get(), mode) == 0;
  if (mode_set != nullptr) *mode_set = set;
  return fd;
}

bool replace_file(const std::string& path, std::string_view text, mode_t mode, stale_temporary found) {
  const std::string tmp = path + ".tmp";
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (found == stale_temporary::remove) {
    unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name is taken again after the unlink.
    flags |= O_EXCL;
  } else {
    flags |= O_TRUNC;
  }
  unique_fd fd = open_with_mode(tmp.c_str(), flags, mode);
  if (!fd.valid()) return false;
  bool ok = write_all(fd.get(), text);
  int saved = errno;
  // close can report a write error that write did not, so it must succeed before the rename; after
  // a failed write, that earlier errno is kept.
  if (fd.close() != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}
