// Writing a whole text to a descriptor, and reading one back, as the spool,
// the text log's progress file and the pid file need it.
#pragma once

#include <string>
#include <string_view>

// Writes all of text to fd, going on after EINTR and short writes. False with
// errno on failure; a write that wrote nothing counts as EIO.
bool write_all(int fd, std::string_view text);

// Appends everything fd holds from where it stands to its end to text,
// going on after EINTR. False with errno on failure (fd stays open).
bool read_all(int fd, std::string& text);
