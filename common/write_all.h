// Writing a whole text to a descriptor, as the spool and the pid file need it.
#pragma once

#include <string_view>

// Writes all of text to fd, going on after EINTR and short writes. False with
// errno on failure; a write that wrote nothing counts as EIO.
bool write_all(int fd, std::string_view text);
