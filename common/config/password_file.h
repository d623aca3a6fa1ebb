// A configuration file that holds the database password must not be
// readable by every local user: the agents and the compactor say so at
// start. 0640, owned by root and the agents' group, keeps it readable for
// an agent that runs as its own user and rereads the file on SIGHUP.
#pragma once

#include <sys/types.h>

#include <string>

// The warning for a file of this mode (its permission bits), empty when
// none is due: a file that others cannot read, or one without a password.
std::string password_file_warning(const std::string& path, mode_t mode, bool holds_password);

// The same for the file at path as it is now; empty when it cannot be
// examined (the reader has already said why it could not read it).
std::string password_file_warning(const std::string& path, bool holds_password);

// Logs that warning at LOG_WARNING (on the terminal too in the foreground)
// when it is due.
void log_password_file_warning(const std::string& path, bool holds_password);
