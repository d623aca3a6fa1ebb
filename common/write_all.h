// Writing a whole text to a descriptor, and reading one back, as the spool,
// the text log's progress file and the pid file need it; and replacing a
// small file whole, as the progress file and the metrics file need it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Writes all of text to fd, going on after EINTR and short writes. False with
// errno on failure; a write that wrote nothing counts as EIO.
bool write_all(int fd, std::string_view text);

// Appends everything fd holds from where it stands to its end to text,
// going on after EINTR. False with errno on failure (fd stays open).
bool read_all(int fd, std::string& text);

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
