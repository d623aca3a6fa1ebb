/*
 * Loops over write and read until the whole text has passed, retrying after EINTR.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

bool write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 sets no errno, so without this the caller would read a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
  }
  return true;
}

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
