// Writing a whole text to a descriptor, and reading one back, as the spool,
// the text log's progress file and the pid file need it; replacing a small
// file whole, as the progress file and the metrics file need it; and
// opening a file of records with exactly the mode it is meant to have.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/base/unique_fd.h"

// Writes all of text to fd, going on after EINTR and short writes. False with
// errno on failure; a write that wrote nothing counts as EIO.
bool write_all(int fd, std::string_view text);

// Appends everything fd holds from where it stands to its end to text,
// going on after EINTR. False with errno on failure (fd stays open).
bool read_all(int fd, std::string& text);

// Opens path with flags (O_CREAT among them), then gives the file exactly
// mode: neither the umask (022 or 000 of an agent started by hand) nor the
// mode of an older file widens or narrows it. Holds no descriptor (errno
// set) when it cannot be opened. mode_set, when given, says whether the mode could be set (a
// file of another owner keeps its own, errno says why; the descriptor is
// returned all the same).
unique_fd open_with_mode(const char* path, int flags, mode_t mode, bool* mode_set = nullptr);

// What replace_file does with a temporary file it finds.
enum class stale_temporary {
  truncate,  // write over it (a symbolic link there fails with ELOOP)
  remove,    // remove it first and make the temporary anew (O_EXCL)
};

// Replaces path whole with text: written to path.tmp with mode (never
// through a symbolic link) and renamed over path, so a reader sees the old
// file or the new one, never a part. False with errno on failure; the
// temporary is then removed and path stays as it was.
bool replace_file(const std::string& path, std::string_view text, mode_t mode, stale_temporary found);
